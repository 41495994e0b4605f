#!/usr/bin/python3
"""A bare WebKitGTK window showing a static page: the yardstick of the idle
benchmark (bench/idle_cost.py). GTK 3 and WebKitGTK 4.1, as the program.

    /usr/bin/python3 bench/bare_webkit.py
"""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Static</title>
<style>body { font: 15px system-ui, sans-serif; margin: 40px; } li { margin: 8px 0; }</style></head>
<body><h1>Meetings</h1><ul>""" + "".join(f"<li>Meeting {i}: a line of text</li>" for i in range(20)) + """</ul></body></html>"""


def main():
    win = Gtk.Window(title="bare")
    win.set_default_size(1100, 720)
    view = WebKit2.WebView()
    view.load_html(PAGE, "about:blank")
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
