// Serves io.nupi.Focus at /io/nupi/Focus on GNOME Shell's own bus
// connection (the one that owns org.gnome.Shell): the focused window's
// process id and title. GNOME Shell 40 to 44.
'use strict';

const { Gio } = imports.gi;

const IFACE = `<node>
  <interface name="io.nupi.Focus">
    <method name="Foreground">
      <arg type="u" name="pid" direction="out"/>
      <arg type="s" name="title" direction="out"/>
    </method>
  </interface>
</node>`;

class Focus {
    Foreground() {
        const w = global.display.focus_window;
        if (!w)
            return [0, ''];
        const pid = w.get_pid();
        return [pid > 0 ? pid : 0, w.get_title() || ''];
    }
}

let exported = null;

function init() {
}

function enable() {
    exported = Gio.DBusExportedObject.wrapJSObject(IFACE, new Focus());
    exported.export(Gio.DBus.session, '/io/nupi/Focus');
}

function disable() {
    if (exported) {
        exported.unexport();
        exported = null;
    }
}
