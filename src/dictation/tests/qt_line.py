#!/usr/bin/python3
# A Qt 5 window holding one QLineEdit for the paste tests: qt_line.py TEXT.
# Its title is the JSON array [text before the caret, whole text], kept up
# to date: the independent read of what landed.
import json
import sys

from PyQt5.QtWidgets import QApplication, QLineEdit

app = QApplication(sys.argv[:1])
line = QLineEdit(sys.argv[1] if len(sys.argv) > 1 else "")


def show(*_):
    text = line.text()
    units = text.encode("utf-16-le")[: line.cursorPosition() * 2]
    line.setWindowTitle(json.dumps([units.decode("utf-16-le", "replace"), text], ensure_ascii=False))


line.textChanged.connect(show)
line.cursorPositionChanged.connect(show)
line.resize(420, 40)
line.show()
line.setFocus()
line.end(False)
show()
sys.exit(app.exec_())
