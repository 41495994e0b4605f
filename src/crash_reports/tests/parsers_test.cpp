// The crash-report readers on reports written from the formats' published
// layouts: the value filter, the version rule and each family's summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_reports/parsers.hpp"

namespace {

using crash_reports::Summary;

// Joins the parts with line breaks and adds none at the end, the shape of Summary::detail, so a
// test can compare the whole text.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// One "/", "@" or "\" anywhere replaces the whole value, even as its last character. Other
// characters outside the allowed set are dropped one by one: the fifth row loses its comma, its
// tab and both bytes of the accented letter and ends as "abc " with its space. The 200 letters are
// cut to 160, while 170 commas before "ab" use up none of the limit.
TEST(CrashField, KeepsOnlyHarmlessCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/Users/ann/Library/x", "[omitted]"},
      {"C:\\Users\\ann", "[omitted]"},
      {"ann@example.com", "[omitted]"},
      {"nothing odd but a/", "[omitted]"},
      {"a,b\tc \xC3\xA9", "abc "},
      {"EXC_BAD_ACCESS (SIGSEGV) [x]<y>!+:-.", "EXC_BAD_ACCESS (SIGSEGV) [x]<y>!+:-."},
      {"", ""},
      {std::string(200, 'q'), std::string(160, 'q')},
      {std::string(170, ',') + "ab", "ab"},  // dropped characters do not count
  };
  for (const auto& c : cases) EXPECT_EQ(crash_reports::field(c.in), c.out) << c.in;
}

TEST(CrashReleaseVersion, NamesOnlyReleaseBuilds) {
  struct Case {
    std::string_view in;
    bool release;
  } cases[] = {
      {"0.2.302", true},      {"1.2.3.4", true},    {"1.2.3 (45)", true}, {"+1.2.3", true},
      {"  1.2.3  ", true},    {"4294967295.0.1", true},
      {"1.2.0", false},       {"1.2", false},       {"1.2.3.4.5", false}, {"1.2.x", false},
      {"x1.2.3", false},      {"1.2.-3", false},    {"1..3", false},      {"", false},
      {"1.2.4294967296", false}, {"1.2.+", false},  {"1.2.3.", false},    {"1.2.0.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_reports::release_version(c.in), c.release) << c.in;
}

// The match is on the whole identifier in its exact case, so a helper's longer name and a capital
// letter both fail.
TEST(CrashBundle, AcceptsOurTwoIdentifiersExactly) {
  EXPECT_TRUE(crash_reports::bundle("io.nupi.desktop"));
  EXPECT_TRUE(crash_reports::bundle("io.nupi"));
  for (std::string_view other : {"io.nupi.Desktop", "io.nupi.desktop.helper", "IO.NUPI", "", "io"})
    EXPECT_FALSE(crash_reports::bundle(other)) << other;
}

// A plain-text report as macOS wrote them before the JSON form.
std::string text_report(std::string_view process = "desktop [123]", std::string_view version = "1.2.3 (45)",
                        std::string_view path = "Path:                  /Applications/Nupi.app/Contents/MacOS/desktop\n",
                        std::string_view identifier = "io.nupi.desktop") {
  // The defaults form a report that is accepted; callers change the parts they test. `path` is a
  // whole line with its own line break, so an empty one removes the line. Two lines end in "\r\n"
  // amid "\n" ones, so the reader meets both endings in one text.
  return std::string("Process:               ") + std::string(process) + "\n" + std::string(path) +
         "Identifier:            " + std::string(identifier) + "\n" + "Version:               " +
         std::string(version) + "\n" +
         "Code Type:             ARM-64 (Native)\r\n"
         "Parent Process:        launchd [1]\n"
         "\n"
         "Date/Time:             2026-12-01 10:00:00.000 +0000\n"
         "Incident Identifier:   0B7F1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D\n"
         "\n"
         "Exception Type:        EXC_CRASH (SIGABRT)\n"
         "Exception Codes:       0x0000000000000000, 0x0000000000000000\n"
         "Termination Reason:    Namespace SIGNAL, Code 6 Abort trap: 6\n"
         "Triggered by Thread:   0\n"
         "\n"
         "Thread 0 Crashed:: Dispatch queue: com.apple.main-thread\n"
         "0   libsystem_kernel.dylib        \t0x000000018f8a6a60 __pthread_kill + 8\r\n"
         "1   desktop                       \t0x0000000100f1c234 nupi::crash() + 52\n"
         "2   desktop                       \t0x0000000100f1c100 main + 12\n"
         "\n"
         "Thread 1:\n"
         "0   libsystem_pthread.dylib       \t0x000000018f8c0d20 start_wqthread + 8\n";
}

TEST(CrashMacText, SummarisesTheFirstCrashedThread) {
  const auto s = crash_reports::mac(text_report());
  ASSERT_TRUE(s);
  // Commas vanish through `field`, and a frame keeps only what follows its address:
  // "0x000000018f8a6a60 __pthread_kill + 8" gives "__pthread_kill + 8". Thread 1 did not crash, so
  // its frame is absent, as are the code type, parent process and date.
  EXPECT_EQ(s->detail, lines({"macOS native crash", "version: 1.2.3 (45)", "Exception Type: EXC_CRASH (SIGABRT)",
                              "Exception Codes: 0x0000000000000000 0x0000000000000000",
                              "Termination Reason: Namespace SIGNAL Code 6 Abort trap: 6", "Triggered by Thread: 0",
                              "__pthread_kill + 8", "nupi::crash() + 52", "main + 12"}));
  EXPECT_EQ(s->build, "45");
}

// The build label is the text in brackets after the version, or the version itself when there are
// none; "(45 (46))" stops at the second opening bracket and yields "45 " with its space. A missing
// Path line is accepted, but a simulator path is rejected with the rest in order. The process must
// be exactly "desktop": neither "desktopx" nor "nupi" will do.
TEST(CrashMacText, BuildLabelAndAcceptance) {
  struct Case {
    std::string text;
    std::optional<std::string> build;  // nothing: rejected
  } cases[] = {
      {text_report("desktop [123]", "1.2.3 (45)", ""), "45"},
      {text_report("desktop [123]", "1.2.3"), "1.2.3"},
      {text_report("desktop [123]", "1.2.3 (45 (46))"), "45 "},
      {text_report("desktop [123]", "1.2.3", "", "io.nupi"), "1.2.3"},
      {text_report("desktopx [123]"), std::nullopt},
      {text_report("nupi [123]"), std::nullopt},
      {text_report("desktop [123]", "1.2.0 (45)"), std::nullopt},
      {text_report("desktop [123]", ""), std::nullopt},
      {text_report("desktop [123]", "1.2.3",
                   "Path: /Users/a/Library/Developer/CoreSimulator/Devices/x/desktop\n"),
       std::nullopt},
      {text_report("desktop [123]", "1.2.3", "", "io.other.desktop"), std::nullopt},
      {"Process: desktop [1]\nVersion: 1.2.3\n", std::nullopt},  // no identifier
  };
  for (const auto& c : cases) {
    const auto s = crash_reports::mac(c.text);
    ASSERT_EQ(s.has_value(), c.build.has_value()) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->build, *c.build);
    EXPECT_TRUE(s->detail.starts_with("macOS native crash\nversion: ")) << s->detail;
  }
}

// Either heading can open a frame block, yet the first one met supplies the frames: the exception
// backtrace gives one line and the later crashed thread adds nothing. The line between them holds
// spaces and a tab, so the reader must cope with a blank line that is not empty.
TEST(CrashMacText, FramesComeFromTheFirstBlockOnly) {
  const std::string text =
      "Process: desktop [9]\nIdentifier: io.nupi.desktop\nVersion: 2.0.1\n"
      "Last Exception Backtrace:\n"
      "0   CoreFoundation   0x00000001 __exceptionPreprocess + 164\n"
      "   \t \n"
      "Thread 3 Crashed:\n"
      "0   desktop          0x00000002 later + 1\n";
  const auto s = crash_reports::mac(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->detail, lines({"macOS native crash", "version: 2.0.1", "__exceptionPreprocess + 164"}));
}

TEST(CrashMacText, StopsAtTwentyLinesAndOmitsPaths) {
  std::string text =
      "Process: desktop [9]\nIdentifier: io.nupi.desktop\nVersion: 2.0.1\n"
      "Exception Type: EXC_BAD_ACCESS at /private/var/x\n"
      "Thread 0 Crashed:\n"
      "no address here\n";
  for (int i = 0; i < 40; ++i) text += std::to_string(i) + " desktop 0x10" + std::to_string(i) + " f" + std::to_string(i) + "\n";
  const auto s = crash_reports::mac(text);
  ASSERT_TRUE(s);
  std::vector<std::string> got;
  // Splits at each line break; the last piece ends at size(), which sets `at` to size() + 1 and
  // ends the loop.
  for (std::size_t at = 0, nl; at <= s->detail.size(); at = nl + 1) {
    nl = s->detail.find('\n', at);
    if (nl == std::string::npos) nl = s->detail.size();
    got.push_back(s->detail.substr(at, nl - at));
  }
  // Title, version and exception type take three of the twenty lines, which leaves seventeen
  // frames, f0 to f16; the twelve-frame limit of the JSON form plays no part. The line without an
  // address gave nothing, so f0 comes directly after the exception type.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[2], "Exception Type: [omitted]");
  EXPECT_EQ(got[3], "f0");
  EXPECT_EQ(got[19], "f16");
}

// The ".ips" form: a one-line metadata object, then the report object.
constexpr std::string_view IPS_HEADER =
    R"({"app_name":"desktop","timestamp":"2026-12-01 10:00:00.00 +0000","bundleID":"io.nupi.desktop","incident_id":"5A0C7E2B-1F3D-4C1B-9A8E-2D6F0B1C3E4A"})";

constexpr std::string_view IPS_BODY = R"json({
  "procName": "desktop",
  "procPath": "/Applications/Nupi.app/Contents/MacOS/desktop",
  "captureTime": "2026-12-01 10:00:00.1234 +0000",
  "bundleInfo": {"CFBundleShortVersionString": "1.4.2", "CFBundleVersion": "142", "CFBundleIdentifier": "io.nupi.desktop"},
  "usedImages": [
    {"name": "libsystem_kernel.dylib", "arch": "arm64e"},
    {"name": "desktop", "uuid": "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "arch": "arm64", "path": "/Applications/Nupi.app/Contents/MacOS/desktop"}
  ],
  "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV", "subtype": "KERN_INVALID_ADDRESS at 0x0"},
  "termination": {"namespace": "SIGNAL", "code": 11},
  "faultingThread": 0,
  "threads": [
    {"queue": "com.apple.root.default-qos", "frames": [{"imageOffset": 1, "imageIndex": 0}]},
    {"triggered": true, "queue": "com.apple.main-thread",
     "frames": [{"imageOffset": 4660, "symbol": "nupi::crash()", "imageIndex": 1}, {"imageOffset": 100, "imageIndex": 0}]}
  ],
  "lastExceptionBacktrace": [{"imageOffset": 8, "symbol": "objc_exception_throw", "imageIndex": 0}]
})json";

std::string ips(std::string_view body = IPS_BODY, std::string_view header = IPS_HEADER) {
  return std::string(header) + "\n" + std::string(body);
}

TEST(CrashMacJson, SummarisesTheTriggeredThread) {
  const auto s = crash_reports::mac("\xEF\xBB\xBF" + ips());
  ASSERT_TRUE(s);
  // `faultingThread` says 0, but the second thread carries `triggered` and wins, so its frames are
  // listed. "app_image_index: 1" is the place of the desktop image in `usedImages`. A frame
  // without a symbol leaves that part empty, hence the leading space. The byte-order mark before
  // the header is passed over, and the exception's subtype and the termination code do not appear.
  EXPECT_EQ(s->detail, lines({"macOS native crash", "captureTime: 2026-12-01 10:00:00.1234 +0000", "app_image_index: 1",
                              "app_uuid: 1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "app_arch: arm64", "version: 1.4.2",
                              "exception: EXC_BAD_ACCESS", "signal: SIGSEGV", "termination: SIGNAL",
                              "main_thread: true", "nupi::crash() image=1 offset=4660", " image=0 offset=100",
                              "last exception:", "objc_exception_throw image=0 offset=8"}));
  EXPECT_EQ(s->build, "142");
}

TEST(CrashMacJson, CrashedThreadByPlace) {
  const auto threads = [](std::string_view faulting) {
    return std::string(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"3.1.4"},)") +
           R"("faultingThread":)" + std::string(faulting) +
           R"(,"threads":[{"queue":"a"},{"queue":"b"},{"queue":"com.apple.main-thread","frames":[{"symbol":"x","imageIndex":2}]}]})";
  };
  const auto at2 = crash_reports::mac(ips(threads("2")));
  ASSERT_TRUE(at2);
  // No thread is marked `triggered`, so `faultingThread` chooses: index 2 is the third thread,
  // counted from 0, and its queue makes it the main one. Its frame has no offset, so the line ends
  // at "offset=".
  EXPECT_EQ(at2->detail, lines({"macOS native crash", "version: 3.1.4", "main_thread: true", "x image=2 offset="}));
  EXPECT_EQ(at2->build, "3.1.4");  // the version, without a CFBundleVersion
  // With three threads, 3 is the first index past the end. A negative number, 1.0 and a quoted "1"
  // are not taken as an index either. The report is still accepted, just without the thread's
  // lines.
  for (std::string_view none : {"99", "3", "-1", "1.0", "\"1\""}) {
    const auto s = crash_reports::mac(ips(threads(none)));
    ASSERT_TRUE(s) << none;
    EXPECT_EQ(s->detail, lines({"macOS native crash", "version: 3.1.4"})) << none;
  }
}

TEST(CrashMacJson, TwelveFramesAtMostAndACutDetail) {
  std::string frames;
  for (int i = 0; i < 20; ++i) frames += std::string(i ? "," : "") + R"({"symbol":"f)" + std::to_string(i) + R"(","imageIndex":)" + std::to_string(i) + "}";
  const auto s = crash_reports::mac(ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"},"threads":[{"triggered":true,"frames":[)" + frames + "]}]}"));
  ASSERT_TRUE(s);
  // Comparing from "main_thread" to the end of the detail also proves that nothing follows f11,
  // the twelfth of the twenty frames. The thread names no queue, which counts as not being the
  // main thread.
  EXPECT_EQ(s->detail.substr(s->detail.find("main_thread: false\n")),
            "main_thread: false\nf0 image=0 offset=\nf1 image=1 offset=\nf2 image=2 offset=\nf3 image=3 offset=\n"
            "f4 image=4 offset=\nf5 image=5 offset=\nf6 image=6 offset=\nf7 image=7 offset=\nf8 image=8 offset=\n"
            "f9 image=9 offset=\nf10 image=10 offset=\nf11 image=11 offset=");

  // Each image named desktop adds lines; the detail stops at 3400 characters.
  std::string images;
  // An image with a one-digit index adds 90 characters: 19 for its index line and 71 for its uuid
  // line, line breaks included. A hundred of them come to over 9000, far past the limit.
  for (int i = 0; i < 100; ++i) images += std::string(i ? "," : "") + R"({"name":"desktop","uuid":")" + std::string(60, 'u') + "\"}";
  const auto cut = crash_reports::mac(ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"},"usedImages":[)" + images + "]}"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->detail.size(), crash_reports::MAC_DETAIL_LIMIT);
  EXPECT_TRUE(cut->detail.starts_with("macOS native crash\napp_image_index: 0\napp_uuid: uuu"));
}

TEST(CrashMacJson, RejectsWhatIsNotOurReleaseBuild) {
  const std::string ok = R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})";
  EXPECT_TRUE(crash_reports::mac(ips(ok)));
  // The header's bundle identifier serves when the body has none.
  EXPECT_TRUE(crash_reports::mac(ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})",
                                     R"({"bundleID":"io.nupi"})")));
  // The rows break the conditions in turn: a line break between the objects, valid JSON in both,
  // the exact process name, a path outside the simulator, a release version and a known
  // identifier. An identifier in the body outranks the header's, so "com.other" there is rejected
  // although the header's is good. A body that parses but is an array is refused too.
  const std::string rejected[] = {
      std::string(IPS_HEADER) + std::string(ok),  // no line break
      ips(ok, "{not json"),
      ips("{\"procName\":\"desktop\""),
      ips(R"({"procName":"Desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})"),
      ips(R"({"bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})"),
      ips(R"({"procName":"desktop","procPath":"/x/CoreSimulator/y","bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})"),
      ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.0"}})"),
      ips(R"({"procName":"desktop","bundleInfo":{"CFBundleIdentifier":"io.nupi.desktop"}})"),
      ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1"}})", R"({"bundleID":"com.other"})"),
      ips(R"({"procName":"desktop","bundleInfo":{"CFBundleShortVersionString":"1.0.1","CFBundleIdentifier":"com.other"}})"),
      ips("[1,2]"),
  };
  for (const auto& text : rejected) EXPECT_FALSE(crash_reports::mac(text)) << text;
}

// Report.wer's key=value lines (the UTF-16 decoding is the scan's).
std::string wer_report(std::string_view event = "APPCRASH", std::string_view app_path = "C:\\Program Files\\Nupi\\desktop.exe",
                       std::string_view module = "ntdll.dll") {
  std::string out = "Version=1\r\n";
  if (!event.empty()) out += "EventType=" + std::string(event) + "\r\n";
  out += "ReportIdentifier=3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c\r\n"
         "Sig[0].Name=Application Name\r\nSig[0].Value=desktop.exe\r\n"
         "Sig[1].Name=Application Version\r\n  Sig[1].Value=1.4.2.0  \r\n"
         "Sig[2].Name=Application Timestamp\r\nSig[2].Value=65a1b2c3\r\n"
         "Sig[3].Name=Fault Module Name\r\nSig[3].Value=" + std::string(module) + "\r\n"
         "Sig[4].Name=Fault Module Version\r\nSig[4].Value=10.0.22621.2506\r\n"
         "Sig[6].Name=Exception Code\r\nSig[6].Value=c0000005\r\n"
         "Sig[7].Name=Exception Offset\r\nSig[7].Value=000000000002a3b4\r\n"
         "AppName=desktop\r\n";
  if (!app_path.empty()) out += "AppPath=" + std::string(app_path) + "\r\n";
  return out;
}

TEST(CrashWer, SummarisesTheSignature) {
  const auto s = crash_reports::wer(wer_report());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->detail, lines({"Windows native crash", "event: APPCRASH", "Application Version: 1.4.2.0",
                              "Fault Module Name: ntdll.dll", "Fault Module Version: 10.0.22621.2506",
                              "Exception Code: c0000005", "Exception Offset: 000000000002a3b4"}));
  EXPECT_EQ(s->build, "1.4.2.0");
  // The two faults swap places in a BEX signature.
  const auto bex = crash_reports::wer(wer_report("BEX64"));
  ASSERT_TRUE(bex);
  // The same two values appear under each other's labels: Sig[6], here c0000005, is read as the
  // offset and Sig[7] as the code.
  EXPECT_TRUE(bex->detail.ends_with("Exception Code: 000000000002a3b4\nException Offset: c0000005")) << bex->detail;
  // A module named with its folder is a path.
  const auto path = crash_reports::wer(wer_report("APPCRASH", "C:\\Program Files\\Nupi\\desktop.exe",
                                                  "C:\\Windows\\System32\\ntdll.dll"));
  ASSERT_TRUE(path);
  EXPECT_NE(path->detail.find("\nFault Module Name: [omitted]\n"), std::string::npos);
}

// Folder and file name are compared without regard to case, and both kinds of slash part a path.
// "desktop.exe" fails under the folder "Other", and "nupi.exe.bak" fails since the name must match
// to its end. A missing event or path rejects the report. For a hang the detail ends after the
// event line, although the same signature values are present. The last two rows have a good path,
// but one has a version whose third number is 0 and the other has none.
TEST(CrashWer, AcceptsOnlyOurExecutable) {
  struct Case {
    std::string text;
    std::optional<std::string> detail;  // nothing: rejected
  } cases[] = {
      {wer_report("MoAppHang", "C:/Program Files/Nupi/Desktop.exe"), "Windows native crash\nevent: MoAppHang"},
      {wer_report("MoAppHang", "D:\\Apps\\NUPI.EXE"), "Windows native crash\nevent: MoAppHang"},
      {wer_report(""), std::nullopt},
      {wer_report("APPCRASH", ""), std::nullopt},
      {wer_report("APPCRASH", "C:\\Program Files\\Other\\desktop.exe"), std::nullopt},
      {wer_report("APPCRASH", "C:\\nupi.exe.bak"), std::nullopt},
      {"no pairs at all\r\n", std::nullopt},
      {"EventType=APPCRASH\nAppPath=C:\\nupi.exe\nSig[1].Value=1.4.0\n", std::nullopt},
      {"EventType=APPCRASH\nAppPath=C:\\nupi.exe\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = crash_reports::wer(c.text);
    ASSERT_EQ(s.has_value(), c.detail.has_value()) << c.text;
    if (s) {
      EXPECT_EQ(s->detail, *c.detail);
    }
  }
}

}  // namespace
