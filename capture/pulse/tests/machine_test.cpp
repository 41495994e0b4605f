// The system line and the uptime reading.
#include <gtest/gtest.h>

#include "capture/linux/machine.hpp"

using capture::linux_way::os_words;
using capture::linux_way::uptime;

TEST(OsWords, Cases) {
    struct Case {
        const char* what;
        const char* text;
        const char* name;
        const char* version;
        const char* want;
    };
    // PRETTY_NAME beats NAME wherever it stands, and a text with neither gives "Linux". The dot
    // and the server part appear only when the server name is not empty. Blanks around a version
    // are dropped, so " 15.0.0 " ends the line as "15.0.0".
    const Case cases[] = {
        {"pretty name wins", "NAME=Debian\nPRETTY_NAME=\"Debian 12\"\n", "pulseaudio", "16.1",
         "Debian 12 \u00b7 pulseaudio 16.1"},
        {"name alone", "ID=x\nNAME=Fedora\n", "PulseAudio (on PipeWire 1.0)", " 15.0.0 ",
         "Fedora \u00b7 PulseAudio (on PipeWire 1.0) 15.0.0"},
        {"neither key", "ID=arch\n", "", "", "Linux"},
        {"no server: no dot", "NAME=Arch", "", "", "Arch"},
        {"empty version", "NAME=Arch", "pulseaudio", "", "Arch \u00b7 pulseaudio"},
        {"single quotes stay", "NAME='Arch'", "", "", "'Arch'"},
        {"blanks around the value", "NAME=  \"Arch\"  ", "", "", "Arch"},
        {"empty pretty name is kept", "PRETTY_NAME=\"\"\nNAME=Arch", "", "", ""},
        {"crlf lines", "NAME=x\r\nPRETTY_NAME=\"Debian 12\"\r\n", "", "", "Debian 12"},
        {"key must start the line", " PRETTY_NAME=Nope\nNAME=Yes", "", "", "Yes"},
        {"key is case sensitive", "pretty_name=Nope\nNAME=Yes", "", "", "Yes"},
        {"key needs its equals sign", "PRETTY_NAMEX=Nope\nNAME=Yes", "", "", "Yes"},
        {"empty text", "", "", "", "Linux"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(os_words(c.text, c.name, c.version), c.want) << c.what;
}

TEST(Uptime, Cases) {
    EXPECT_EQ(uptime("12345.67 54321.00\n"), 12345.67);
    EXPECT_EQ(uptime("  \t 7.5 1"), 7.5);
    // Zero is a valid reading, which is why failure has to be nullopt and not 0.
    EXPECT_EQ(uptime("0"), 0.0);
    // The whole first field must be a finite number that is not negative. "1.2.3" must not pass as
    // 1.2, and "inf" and "nan" need their own refusal because common number parsers accept them.
    for (const char* bad : {"", "   ", "abc 1", "-3 4", "inf 1", "nan", "1.2.3 4"})
        EXPECT_EQ(uptime(bad), std::nullopt) << bad;
}
