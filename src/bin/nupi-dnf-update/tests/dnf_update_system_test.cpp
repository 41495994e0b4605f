// The release-built helper for real, as root in a private mount and PID
// namespace (tests/harness/with-dnf-scene): /etc/dnf, /usr/share/dnf5, the
// systemd unit folder and /run are a scene's folders, the helper is pid 1,
// and real DNF 4 upgrades test packages from a local repository inside a
// private install root. Nothing on the machine changes.
//
// /usr/bin/dnf and /usr/bin/dnf5 are a recording wrapper around the real
// DNF 4 (which takes DNF 5's command line): it notes each command line and
// the --config file as DNF sees it, and keeps DNF's own output in the scene's
// dnf.log so that the helper's own lines can be compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using nupi::testing::Ran;

namespace {

// The path comes from the build as a macro. The drop-in test compares it with the build entry of
// install.list, so the program run here has to be the one that list installs.
const std::string HELPER = NUPI_DNF_UPDATE_PROGRAM;
// Called with the scene's folder first and the command to run inside the scene after it;
// in_scene() puts the two in front of a command.
const std::string HARNESS = std::string(NUPI_SOURCE_ROOT) + "/tests/harness/with-dnf-scene";
const std::string MAKE_PACKAGES = std::string(NUPI_SOURCE_ROOT) + "/src/bin/nupi-dnf-update/tests/make-packages";
// The helper runs as pid 1 of its namespace.
const std::string PRIVATE_FILE = "/run/nupi-dnf-update-1.conf";
// Spelled out again rather than shared with the helper's source, so a changed wording there fails
// the comparisons here.
const std::string OFF_LINE = "Nupi: automatic installation is off; leaving Nupi installed as it is.\n";
const std::string NO_UPDATE_LINE = "Nupi: no eligible update.\n";

// A file that cannot be opened reads as an empty string. calls() counts on that for a DNF run
// without --config, where the recorder writes neither "mode" nor "config".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed at the end of the statement, before a child process can look at the file.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Ran sh(const std::string& line) {
  return nupi::testing::run_child({"/bin/sh", "-c", line}, nupi::testing::current_env(), std::chrono::seconds(240));
}

// The two test packages, built once per test process.
const fs::path& packages() {
  // Static, so the folder outlives the scene that first asks for it and later scenes copy their
  // packages from the same build.
  static test_support::TempDir dir(fs::temp_directory_path(), "nupi-dnf-packages-");
  // The result is kept even when it is false: the build is not tried again, and each later call
  // goes straight to the throw. EXPECT is used because ASSERT needs a function returning void, and
  // this lambda returns a bool.
  static bool built = [] {
    Ran r = sh(MAKE_PACKAGES + " " + dir.path.string() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
  }();
  if (!built) throw std::runtime_error("the test packages could not be built");
  return dir.path;
}

// One DNF command as the recorder in Scene saw it. `mode` and `config` are empty if the command
// named no --config file.
struct Call {
  std::string line;  // program and arguments
  std::string mode;  // the --config file's mode while DNF ran
  std::string config;
};

// A folder tree that stands in for the system places the helper uses, plus a package repository
// and an install root. State builds up over a scene's life: recorded calls, the DNF log and the
// installed package carry over from one helper run to the next, so tests compare running totals of
// calls. repository() with `install_first` writes etc-dnf/dnf.conf itself, so a test's own
// dnf.conf has to be written after it.
class Scene {
public:
  Scene() : dir_(fs::temp_directory_path(), "nupi-dnf-scene-") {
    for (const char* d : {"etc-dnf", "share-dnf5", "units", "run", "bin", "repo", "root", "calls"})
      fs::create_directories(dir_.path / d);
    // The recorder names a call by the number of call folders already there: the first is 000, the
    // next 001, padded so that sorting by name gives the order of the runs. The --config file is
    // copied before DNF starts, because the helper deletes it when it ends. The final exec
    // matters: DNF takes the shell's place, so its exit status or fatal signal reaches the helper
    // unchanged, which the SIGKILL check needs.
    const std::string recorder = "#!/bin/sh\nscene='" + dir_.path.string() + R"SH('
n=$(ls "$scene/calls" | wc -l)
call="$scene/calls/$(printf %03d "$n")"
mkdir "$call"
printf '%s' "$0 $*" > "$call/line"
config=
prev=
for a in "$@"; do [ "$prev" = --config ] && config=$a; prev=$a; done
[ -n "$config" ] && stat -c %a "$config" > "$call/mode" && cat "$config" > "$call/config"
exec "$scene/host-bin/dnf" "$@" >>"$scene/dnf.log" 2>&1
)SH";
    put(dir_.path / "bin/dnf", recorder);
    // A freshly written file is not executable; this sets mode 0711.
    fs::permissions(dir_.path / "bin/dnf", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The relative target is looked up beside the link, so it holds wherever the folder is
    // mounted. The script sees the name it was called by in $0, which is how a recorded line tells
    // dnf5 from dnf.
    fs::create_symlink("dnf", dir_.path / "bin/dnf5");
  }

  const fs::path& path() const { return dir_.path; }

  // A file under one of the scene's places: "etc-dnf/dnf.conf".
  void write(const std::string& rel, const std::string& text) { put(dir_.path / rel, text); }

  // The dnf.conf of a machine whose DNF installs into the scene's root from
  // the scene's repository only.
  std::string dnf_conf() const {
    // Tests spell out the helper's merged form of this text, so a change here has to be made there
    // too. The spaces around "=" and the blank line are deliberate input: "name = Nupi test
    // packages" must come out as "name=Nupi test packages". The reposdir folder is not created by
    // the scene, which leaves [nupi-test] as the repository.
    const std::string s = dir_.path.string();
    return "[main]\ninstallroot=" + s + "/root\nreposdir=" + s + "/no-repos\ncachedir=" + s +
           "/cache\ngpgcheck=0\nreleasever=1\n\n[nupi-test]\nname = Nupi test packages\nbaseurl = file://" + s +
           "/repo\n";
  }

  // `versions` of the package in the repository, 1.0 installed from it.
  void repository(const std::vector<std::string>& versions, bool install_first = false) {
    // Empties the folder first, old metadata included, so a second call replaces the offered
    // versions instead of adding to them.
    for (const auto& e : fs::directory_iterator(dir_.path / "repo")) fs::remove_all(e.path());
    for (const auto& v : versions)
      fs::copy_file(packages() / ("nupi-" + v + "-1.noarch.rpm"), dir_.path / "repo" / ("nupi-" + v + "-1.noarch.rpm"));
    Ran made = sh("createrepo_c --quiet " + (dir_.path / "repo").string() + " 2>&1");
    // A failed ASSERT leaves only this method; the calling test carries on with its next
    // statement.
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    if (install_first) {
      write("etc-dnf/dnf.conf", dnf_conf());
      // Runs host-bin/dnf directly, past the recorder, so the set-up does not count in calls().
      // The version is named because the repository may already offer 1.1, and the upgrade tests
      // need to start from 1.0.
      Ran in = in_scene({(dir_.path / "host-bin/dnf").string(), "--assumeyes", "install", "nupi-1.0"});
      ASSERT_EQ(in.status, 0) << in.out << in.err;
      ASSERT_EQ(installed(), "nupi-1.0-1.noarch");
    }
  }

  Ran in_scene(std::vector<std::string> command) const {
    // `command` is a copy, so it can be extended in front: harness, scene folder, then the program
    // and its arguments.
    command.insert(command.begin(), {HARNESS, dir_.path.string()});
    return nupi::testing::run_child(command, nupi::testing::current_env(), std::chrono::seconds(240));
  }

  Ran helper(const std::vector<std::string>& args) const {
    std::vector<std::string> command{HELPER};
    command.insert(command.end(), args.begin(), args.end());
    return in_scene(command);
  }

  std::string installed() const {
    // Queries the scene's install root from outside the namespace, so the answer does not depend
    // on the helper or on DNF's output.
    Ran q = sh("rpm --root " + (dir_.path / "root").string() + " -q nupi");
    while (!q.out.empty() && q.out.back() == '\n') q.out.pop_back();
    return q.out;
  }

  // Whatever the run left in /run.
  std::vector<std::string> run_entries() const {
    // The order of directory entries is unspecified; the tests compare the result with an empty
    // list, which shows that the helper's private file is gone.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path / "run")) names.push_back(e.path().filename().string());
    return names;
  }

  std::vector<Call> calls() const {
    std::vector<Call> got;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(dir_.path / "calls")) dirs.push_back(e.path());
    // Directory iteration has no defined order; the zero-padded folder names turn sorting into the
    // order in which DNF was run.
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      std::string mode = slurp(d / "mode");
      while (!mode.empty() && mode.back() == '\n') mode.pop_back();
      got.push_back({slurp(d / "line"), mode, slurp(d / "config")});
    }
    return got;
  }

  std::string dnf_log() const { return slurp(dir_.path / "dnf.log"); }

private:
  test_support::TempDir dir_;
};

// What a scene says about a run that went wrong.
std::string told(const Scene& s, const Ran& r) {
  return "stdout: " + r.out + "\nstderr: " + r.err + "\nDNF: " + s.dnf_log();
}

// The leading space lets a test put the program's path directly in front. Both strings use
// PRIVATE_FILE and so must stay below it, as globals of one source file are initialised from top
// to bottom.
const std::string CHECK_ARGS = " --config " + PRIVATE_FILE + " --refresh check-upgrade nupi";
const std::string UPGRADE_ARGS = " --config " + PRIVATE_FILE + " --assumeyes upgrade nupi";

// A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can take root
// rights and the built helper for granted.
class DnfUpdateSystem : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces";
    ASSERT_TRUE(fs::exists(HELPER)) << HELPER << " is missing: build the release tree (make build-release)";
  }
};

// Modes are matched byte for byte, so "DNF4" is refused, and an empty word is treated like no
// argument. With apply_updates on, a mode accepted by mistake would go on past the argument check
// and change the output.
TEST_F(DnfUpdateSystem, RefusesAnUnknownMode) {
  Scene s;
  s.write("etc-dnf/automatic.conf", "[commands]\napply_updates = yes\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"dnf6"}, {"DNF4"}, {""}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    Ran r = s.helper(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nupi automatic update: expected dnf4, dnf4-install or dnf5\n");
  }
  EXPECT_TRUE(s.calls().empty());
}

TEST_F(DnfUpdateSystem, Dnf4UnderDnf5sUnitRunsDnf5WithItsThreeFiles) {
  Scene s;
  // 1.0 is both installed and the newest on offer, so check-upgrade exits with 0 and the helper
  // stops after that one call.
  s.repository({"1.0"}, true);
  s.write("units/dnf5-automatic.service", "[Service]\nExecStart=/usr/bin/dnf5 automatic\n");
  // Both unit names now resolve to the same file, which is the helper's test for reading "dnf4" as
  // DNF 5.
  fs::create_symlink("dnf5-automatic.service", s.path() / "units/dnf-automatic.service");
  s.write("share-dnf5/dnf5-plugins/automatic.conf", "[commands]\napply_updates = yes\n[base]\ndebuglevel = 1\n");
  s.write("etc-dnf/dnf5-plugins/automatic.conf", "[base]\nretries = 3\n");
  s.write("etc-dnf/automatic.conf", "[base]\ntimeout = 20\n");

  Ran r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 0) << told(s, r);
  EXPECT_EQ(r.out, NO_UPDATE_LINE);
  EXPECT_EQ(r.err, "");
  auto calls = s.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].line, "/usr/bin/dnf5" + CHECK_ARGS);
  const std::string p = s.path().string();
  // Each of the three files contributes one option of its own: debuglevel, retries and timeout.
  // Finding all of them in [main] proves that all were read. Keys and sections are sorted, and
  // "yes" from the first file stands because the later two do not set it.
  EXPECT_EQ(calls[0].config, "[main]\ncachedir=" + p + "/cache\ndebuglevel=1\ngpgcheck=0\ninstallroot=" + p +
                                 "/root\nreleasever=1\nreposdir=" + p + "/no-repos\nretries=3\ntimeout=20\n"
                                 "[nupi-test]\nbaseurl=file://" + p + "/repo\nname=Nupi test packages\n");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});

  // The same files under "dnf5" itself; a drop-in file there is refused.
  s.write("etc-dnf/automatic.conf.d/local.conf", "[base]\n");
  // The folder check comes before any settings are read, and it goes by the .conf ending alone: an
  // empty [base] section is enough to be refused. DNF is not run, so the count stays at 1.
  r = s.helper({"dnf5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Nupi automatic update: DNF Automatic configuration folders are not supported by this Nupi version; "
            "use /etc/dnf/automatic.conf\n");
  EXPECT_EQ(s.calls().size(), 1u);
}

TEST_F(DnfUpdateSystem, Dnf4KeepsDnf4UnlessTheUnitIsDnf5s) {
  struct Units {
    const char* what;
    bool dnf4;
    bool dnf5;
  };
  // The three ways in which the unit paths can fail to match: one does not resolve, both resolve
  // to different files, or neither resolves. In each of them "dnf4" must stay with DNF 4.
  for (Units u : {Units{"only dnf-automatic.service", true, false}, Units{"two different units", true, true},
                  Units{"no units at all", false, false}}) {
    SCOPED_TRACE(u.what);
    // A new scene for each pass, so unit files of the pass before cannot leak in and the call
    // count starts at zero.
    Scene s;
    s.repository({"1.0"}, true);
    if (u.dnf4) s.write("units/dnf-automatic.service", "[Service]\nExecStart=/usr/bin/dnf-automatic\n");
    if (u.dnf5) s.write("units/dnf5-automatic.service", "[Service]\nExecStart=/usr/bin/dnf5 automatic\n");
    // DNF 5's own files are not DNF 4's: their "no" and option stay out.
    s.write("share-dnf5/dnf5-plugins/automatic.conf", "[commands]\napply_updates = no\n[base]\nretries = 9\n");
    s.write("etc-dnf/automatic.conf", "[commands]\napply_updates = Yes\n");
    Ran r = s.helper({"dnf4"});
    EXPECT_EQ(r.status, 0) << told(s, r);
    EXPECT_EQ(r.out, NO_UPDATE_LINE);
    auto calls = s.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].line, "/usr/bin/dnf" + CHECK_ARGS);
    // If DNF 5's shipped file were read, retries = 9 would show up here.
    EXPECT_EQ(calls[0].config.find("retries"), std::string::npos) << calls[0].config;
  }
}

TEST_F(DnfUpdateSystem, FollowsTheApplySetting) {
  // A path in `files` that ends in "/" is created as a folder instead of a file. `runs_dnf` means
  // one call, the check, since no newer version is on offer.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string mode;
    int status;
    std::string out, err;
    bool runs_dnf;
  };
  const std::string invalid = "Nupi automatic update: invalid apply_updates in dnf automatic configuration\n";
  // Files are read in order and a later apply_updates wins; a file without it changes nothing. In
  // the case of the middle file the flag goes no, then on, then stays on because the third has no
  // [commands] section. A present but empty value is an error, not "unset". A missing file is
  // skipped, while a folder in its place can be opened but not read, which gives "Is a directory".
  const std::vector<Case> cases = {
      {"no automatic.conf", {}, "dnf4", 0, OFF_LINE, "", false},
      {"no automatic.conf, install mode", {}, "dnf4-install", 0, NO_UPDATE_LINE, "", true},
      {"a file without the option", {{"etc-dnf/automatic.conf", "[base]\nretries = 1\n"}}, "dnf4", 0, OFF_LINE,
       "", false},
      {"YES in any case", {{"etc-dnf/automatic.conf", "[commands]\napply_updates = YES\n"}}, "dnf4", 0,
       NO_UPDATE_LINE, "", true},
      {"maybe", {{"etc-dnf/automatic.conf", "[commands]\napply_updates = maybe\n"}}, "dnf4", 1, "", invalid,
       false},
      {"empty", {{"etc-dnf/automatic.conf", "[commands]\napply_updates =\n"}}, "dnf4", 1, "", invalid, false},
      {"install mode reads no commands section",
       {{"etc-dnf/automatic.conf", "[commands]\napply_updates = maybe\n"}}, "dnf4-install", 0, NO_UPDATE_LINE, "",
       true},
      {"the shipped DNF 5 yes loses to /etc's no",
       {{"share-dnf5/dnf5-plugins/automatic.conf", "[commands]\napply_updates = yes\n"},
        {"etc-dnf/automatic.conf", "[commands]\napply_updates = no\n"}},
       "dnf5", 0, OFF_LINE, "", false},
      {"the middle DNF 5 file turns it on",
       {{"share-dnf5/dnf5-plugins/automatic.conf", "[commands]\napply_updates = no\n"},
        {"etc-dnf/dnf5-plugins/automatic.conf", "[commands]\napply_updates = on\n"},
        {"etc-dnf/automatic.conf", "[emitters]\nemit_via = stdio\n"}},
       "dnf5", 0, NO_UPDATE_LINE, "", true},
      {"a broken header", {{"etc-dnf/automatic.conf", "[commands\napply_updates = yes\n"}}, "dnf4", 1, "",
       "Nupi automatic update: invalid DNF configuration section\n", false},
      {"an unreadable file", {{"etc-dnf/automatic.conf/", ""}}, "dnf4", 1, "",
       "Nupi automatic update: /etc/dnf/automatic.conf: Is a directory\n", false},
  };
  // One scene serves all cases, so each pass clears the settings files and measures calls against
  // the count before it.
  Scene s;
  s.repository({"1.0"}, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"etc-dnf/automatic.conf", "etc-dnf/dnf5-plugins/automatic.conf",
                          "share-dnf5/dnf5-plugins/automatic.conf"})
      fs::remove_all(s.path() / f);
    for (const auto& [file, text] : c.files) {
      if (file.back() == '/') fs::create_directories(s.path() / file);
      else s.write(file, text);
    }
    std::size_t before = s.calls().size();
    // The helper looks at its first argument only; the extra word shows that further ones do not
    // matter.
    Ran r = s.helper({c.mode, "ignored"});
    EXPECT_EQ(r.status, c.status) << told(s, r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(s.calls().size(), before + (c.runs_dnf ? 1 : 0));
    EXPECT_EQ(s.run_entries(), std::vector<std::string>{});
  }
}

TEST_F(DnfUpdateSystem, UpgradesThePackage) {
  Scene s;
  s.repository({"1.0"}, true);
  // "exclude" is the old spelling and must end up under excludepkgs, joined to the list from
  // dnf.conf and not replacing it.
  s.write("etc-dnf/automatic.conf", "[commands]\napply_updates = yes\n[base]\nexclude = kernel*\n");
  // A second [main] section checks that repeated sections are collected into one. This has to
  // follow repository(), which writes a dnf.conf of its own when it installs first.
  s.write("etc-dnf/dnf.conf", s.dnf_conf() + "[main]\nexcludepkgs = nupi-debug\n");

  Ran r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 0) << told(s, r);
  EXPECT_EQ(r.out, NO_UPDATE_LINE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.installed(), "nupi-1.0-1.noarch");

  // Without `install_first` the installed 1.0 and the dnf.conf above stay as they are; only the
  // repository gains 1.1.
  s.repository({"1.0", "1.1"});
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 0) << told(s, r);
  // A completed upgrade prints nothing; the status line is for runs that change nothing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.installed(), "nupi-1.1-1.noarch");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});

  const std::string p = s.path().string();
  // The list from dnf.conf comes first and the one from automatic.conf after it, giving
  // "nupi-debug kernel*".
  const std::string merged = "[main]\ncachedir=" + p + "/cache\nexcludepkgs=nupi-debug kernel*\ngpgcheck=0\ninstallroot=" +
                             p + "/root\nreleasever=1\nreposdir=" + p + "/no-repos\n[nupi-test]\nbaseurl=file://" + p +
                             "/repo\nname=Nupi test packages\n";
  auto calls = s.calls();
  // One check from the first run, then a check and an upgrade from the second.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].line, "/usr/bin/dnf" + CHECK_ARGS);
  EXPECT_EQ(calls[2].line, "/usr/bin/dnf" + UPGRADE_ARGS);
  // The upgrade must see the same configuration as the check before it, and the file must be
  // readable by its owner alone while DNF runs.
  for (const Call& c : calls) {
    EXPECT_EQ(c.mode, "600") << c.line;
    EXPECT_EQ(c.config, merged) << c.line;
  }
}

TEST_F(DnfUpdateSystem, ReportsEachFailureOnOneLine) {
  Scene s;
  s.repository({"1.0", "1.1"}, true);
  s.write("etc-dnf/automatic.conf", "[commands]\napply_updates = yes\n");

  // A broken repository: DNF's check exits 1.
  fs::remove_all(s.path() / "repo/repodata");
  Ran r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 1) << told(s, r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nupi automatic update: Nupi update check failed: exit status: 1\n");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});
  EXPECT_EQ(s.calls().size(), 1u);
  s.repository({"1.0", "1.1"});

  // DNF killed in the middle of the upgrade's transaction.
  s.write("root/nupi-test-kill-dnf", "");
  // The check succeeds and finds 1.1, then the upgrade dies, so this run adds two calls: 1 + 2 =
  // 3. The total stays at 3 through the next cases, which fail before DNF is started.
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 1) << told(s, r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nupi automatic update: Nupi update failed: signal: 9 (SIGKILL)\n");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});
  EXPECT_EQ(s.calls().size(), 3u);
  fs::remove(s.path() / "root/nupi-test-kill-dnf");

  // A private file of the same pid left behind: refused, and kept as it was.
  s.write("run/nupi-dnf-update-1.conf", "[main]\nleft=over\n");
  // Mode 0644 differs from the 0600 the helper creates its file with, so the later mode check
  // would notice a replacement.
  fs::permissions(s.path() / "run/nupi-dnf-update-1.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_read | fs::perms::others_read);
  // Exclusive creation fails because the name is taken. The object that deletes the file is built
  // only after a successful open, so the file left behind is not removed either.
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nupi automatic update: cannot create private DNF configuration: File exists\n");
  EXPECT_EQ(slurp(s.path() / "run/nupi-dnf-update-1.conf"), "[main]\nleft=over\n");
  struct stat st {};
  ASSERT_EQ(::stat((s.path() / "run/nupi-dnf-update-1.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(s.calls().size(), 3u);
  // Has to go before the next cases, which expect /run to be empty and would otherwise stop at
  // this file again.
  fs::remove(s.path() / "run/nupi-dnf-update-1.conf");

  // Installation on but no dnf.conf: nothing is created, DNF is not run.
  fs::remove(s.path() / "etc-dnf/dnf.conf");
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nupi automatic update: cannot read dnf.conf: No such file or directory\n");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});
  EXPECT_EQ(s.calls().size(), 3u);

  // A dnf.conf the reader cannot take: nothing is created either.
  s.write("etc-dnf/dnf.conf", s.dnf_conf() + "[broken\n");
  // The unclosed header is not collected as a section name, but reading [main] checks the headers
  // of all sections and fails on it. That happens before the private file is created.
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Nupi automatic update: invalid DNF configuration section\n");
  EXPECT_EQ(s.run_entries(), std::vector<std::string>{});

  // Still at 1.0 through all of it; the same helper then upgrades.
  s.write("etc-dnf/dnf.conf", s.dnf_conf());
  r = s.helper({"dnf4"});
  EXPECT_EQ(r.status, 0) << told(s, r);
  EXPECT_EQ(s.installed(), "nupi-1.1-1.noarch");
}

// The packaging's drop-ins, placed where install.list says, pass systemd's
// own check against stand-ins of DNF Automatic's units, and the command each
// one adds is one the helper takes.
TEST_F(DnfUpdateSystem, DropInsPassSystemdsCheck) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path packaging = fs::path(NUPI_SOURCE_ROOT) / "packaging/dnf-automatic";
  const std::string unit_dir = "/usr/lib/systemd/system/";
  Scene s;
  // Each entry has three fields: mode, source and target. A "build:" source is relative to the
  // release tree, a "here:" source to the packaging folder.
  std::istringstream list(slurp(packaging / "install.list"));
  std::vector<std::string> commands;
  std::string mode, from, to;
  bool helper_listed = false;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ASSERT_TRUE(fields >> mode >> from >> to) << line;
    if (from.starts_with("build:")) {
      EXPECT_EQ(NUPI_DNF_UPDATE_PROGRAM, fs::path(NUPI_RELEASE_TREE) / from.substr(6)) << line;
      EXPECT_EQ(to, "/usr/libexec/nupi-dnf-update");
      EXPECT_EQ(mode, "0755");
      helper_listed = true;
      continue;
    }
    ASSERT_TRUE(from.starts_with("here:")) << line;
    ASSERT_TRUE(to.starts_with(unit_dir)) << line;
    EXPECT_EQ(mode, "0644");
    std::string text = slurp(packaging / from.substr(5));
    s.write("units/" + to.substr(unit_dir.size()), text);
    // The unit the drop-in belongs to, as DNF Automatic ships it in short.
    fs::path unit = fs::path(to).parent_path().filename();
    // Cuts the ".d" off the drop-in folder's name: "x.service.d" belongs to "x.service".
    std::string unit_name = unit.string().substr(0, unit.string().size() - 2);
    // DefaultDependencies=no keeps systemd from adding its standard dependencies on targets that
    // the scene's unit folder is not given.
    s.write("units/" + unit_name,
            "[Unit]\nDescription=stand-in\nDefaultDependencies=no\n[Service]\nType=oneshot\nExecStart=/bin/true\n");
    // The line feed in the search makes the setting start a line, so a mention inside a comment
    // does not match.
    auto at = text.find("\nExecStartPost=");
    ASSERT_NE(at, std::string::npos) << to;
    // The searched text is 15 characters long, line feed included. With a match at 20 and the line
    // ending at 60, the command starts at 35 and is 60 - 20 - 15 = 25 characters long.
    commands.push_back(text.substr(at + 15, text.find('\n', at + 1) - at - 15));
  }
  EXPECT_TRUE(helper_listed);
  ASSERT_EQ(commands.size(), 3u);

  fs::create_directories(s.path() / "libexec");
  fs::copy_file(HELPER, s.path() / "libexec/nupi-dnf-update");
  // Puts the helper at the path the drop-ins name without installing it on the machine. The mount
  // is made inside the scene, and "&&" stops the command if it fails.
  const std::string setup = "mount --bind '" + (s.path() / "libexec").string() + "' /usr/libexec && ";
  // The inner shell expands the pattern, so it finds the scene's units and not those of the
  // machine.
  Ran verified = s.in_scene({"/bin/sh", "-c", setup + "systemd-analyze verify /usr/lib/systemd/system/*.service"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // With installation off and no dnf.conf in this scene, every accepted mode stops before DNF, yet
  // each at a point that shows it was understood.
  s.write("etc-dnf/automatic.conf", "[commands]\napply_updates = no\n");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    Ran r = s.in_scene({"/bin/sh", "-c", setup + "exec " + command});
    // The install mode does not read apply_updates, so the "no" has no effect and the run ends at
    // the missing dnf.conf. The other modes obey it and report that installation is off.
    if (command.ends_with(" dnf4-install")) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Nupi automatic update: cannot read dnf.conf: No such file or directory\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, OFF_LINE);
    }
  }
}

}  // namespace
