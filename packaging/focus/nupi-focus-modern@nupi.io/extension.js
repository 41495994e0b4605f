// Serves io.nupi.Focus at /io/nupi/Focus on GNOME Shell's own bus
// connection (the one that owns org.gnome.Shell): the focused window's
// process id and title. GNOME Shell 45 and later.
import Gio from 'gi://Gio';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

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

export default class NupiFocusExtension extends Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(IFACE, new Focus());
        this._exported.export(Gio.DBus.session, '/io/nupi/Focus');
    }

    disable() {
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }
}
