# A second pointer for the pill's drag test: while the first one holds the
# drag, this one clicks elsewhere on the desktop.
#   second_pointer.py window OUT X Y W H   a plain window at X, Y of W x H that
#                                           logs each button press to OUT
#   second_pointer.py click MASTER SLAVE X Y
#                                           moves the second master pointer to
#                                           X, Y and clicks its XTEST device
import ctypes
import sys


def window(out_path, x, y, w, h):
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('Gdk', '3.0')
    from gi.repository import Gdk, Gtk
    out = open(out_path, 'a')
    win = Gtk.Window(title='nupi-beneath-the-guide')
    win.set_decorated(False)
    win.set_default_size(w, h)
    win.move(x, y)
    win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)

    def note(line):
        out.write(line + '\n')
        out.flush()

    win.connect('button-press-event', lambda _, e: note('press %d %d' % (e.x_root, e.y_root)))
    win.connect('map-event', lambda *_: note('mapped'))
    win.show_all()
    Gtk.main()


def click(master, slave, x, y):
    x11 = ctypes.CDLL('libX11.so.6')
    xi = ctypes.CDLL('libXi.so.6')
    xt = ctypes.CDLL('libXtst.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xi.XIWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_double,
                                 ctypes.c_double, ctypes.c_uint, ctypes.c_uint, ctypes.c_double, ctypes.c_double]
    xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xi.XOpenDevice.restype = ctypes.c_void_p
    xt.XTestFakeDeviceButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong]
    d = x11.XOpenDisplay(None)
    if not d:
        sys.exit('second_pointer: no display')
    xi.XIWarpPointer(d, master, 0, x11.XDefaultRootWindow(d), 0, 0, 0, 0, x, y)
    x11.XSync(d, 0)
    dev = xi.XOpenDevice(d, slave)
    if not dev:
        sys.exit('second_pointer: no device %d' % slave)
    for down in (1, 0):
        xt.XTestFakeDeviceButtonEvent(d, dev, 1, down, None, 0, 0)
        x11.XSync(d, 0)


if __name__ == '__main__':
    if sys.argv[1] == 'window':
        window(sys.argv[2], *[int(v) for v in sys.argv[3:7]])
    elif sys.argv[1] == 'click':
        click(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit('second_pointer: window or click')
