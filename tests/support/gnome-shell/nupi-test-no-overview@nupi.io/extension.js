// A headless shell starts in the overview, where no window takes the focus;
// a user at a desktop has left it long ago.
'use strict';

const Main = imports.ui.main;

let handler = 0;

function init() {
}

function enable() {
    if (Main.layoutManager._startingUp)
        handler = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
    else
        Main.overview.hide();
}

function disable() {
    if (handler) {
        Main.layoutManager.disconnect(handler);
        handler = 0;
    }
}
