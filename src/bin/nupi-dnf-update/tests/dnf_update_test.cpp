// The helper's text functions and its process runner, on their own. The
// helper is one source file; it is compiled into this test with its entry
// point renamed.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "test_support/temp_dir.hpp"

// Feeds small configuration texts and option maps to the helper's functions and compares complete
// results, so each table row doubles as a statement of the accepted syntax. The tables build on
// one another: first a section is read, then options are merged, then the private text is written
// from both, and a random test reads that text back. Later tests need a real system: a temporary
// folder, short shell programs and a forked child that calls the renamed entry point. Renaming it
// leaves the name main free for the test program.
#define main nupi_dnf_update_entry
#include "../nupi_dnf_update.cpp"
#undef main

namespace {

using nupi_dnf_update::Options;

// An empty want means that reading succeeds and finds no options; refused text has its own test
// below.
struct SectionCase {
  const char* what;
  std::string text;
  const char* section;
  Options want;
};

// Section names match byte for byte, while option names are lower-cased. The first equals sign
// separates name from value even after a colon, so "proxy:x = ..." keeps the colon in its name; a
// colon separates where the line has no equals sign.
TEST(DnfIniOptions, ReadsOneSection) {
  // A line continues the value above it when it is indented more than the line that opened the
  // option. With "  a = 1", "  b = 2", "    c", the b line has indentation 2, no more than a, and
  // starts a new option; c has 4 and joins as "2 c". In the Unicode row the option line starts
  // with 2 bytes of space and the next with 6, so w joins v.
  const std::vector<SectionCase> cases = {
      {"plain commands section", "[commands]\napply_updates = yes\n", "commands", {{"apply_updates", "yes"}}},
      {"capital C is another section", "[Commands]\napply_updates = yes\n", "commands", {}},
      {"spaces inside the brackets are another section", "[ commands ]\napply_updates = yes\n", "commands", {}},
      {"spaces inside the brackets, asked for as written", "[ commands ]\napply_updates = yes\n", " commands ",
       {{"apply_updates", "yes"}}},
      {"mixed-case name before a spaced colon", "[commands]\nApply_Updates : Yes Please \n", "commands",
       {{"apply_updates", "Yes Please"}}},
      {"two equals signs split at the first", "[base]\nexcludepkgs=a=b\n", "base", {{"excludepkgs", "a=b"}}},
      {"a colon before the equals sign", "[base]\nproxy:x = http://h:3128\n", "base", {{"proxy:x", "http://h:3128"}}},
      {"continuation and a new option at indentation 0",
       "[base]\nexcludepkgs = a\n  b\nretries = 3\n", "base", {{"excludepkgs", "a b"}, {"retries", "3"}}},
      {"continuation across an indented comment and a blank line",
       "[base]\nexcludepkgs = a\n    # not a value\n\n  b\n", "base", {{"excludepkgs", "a b"}}},
      {"continuation of an indented option needs more indentation",
       "[base]\n  a = 1\n  b = 2\n    c\n", "base", {{"a", "1"}, {"b", "2 c"}}},
      {"a header ends the continuation", "[base]\na = 1\n[other]\n  x\n[base]\n  b = 2\n", "base",
       {{"a", "1"}, {"b", "2"}}},
      {"every occurrence of the section, later values win", "[base]\na = 1\nb = 1\n[x]\n[base]\na = 2\n", "base",
       {{"a", "2"}, {"b", "1"}}},
      {"comments after headers and semicolon comments", "[base] # note\n; comment\na = 1\n[x] ;c\n", "base",
       {{"a", "1"}}},
      {"carriage returns and no final line feed", "[base]\r\na = 1\r\nb = 2", "base", {{"a", "1"}, {"b", "2"}}},
      {"values keep their case, names are lower-cased", "[base]\nDEBUGLEVEL = High\n", "base",
       {{"debuglevel", "High"}}},
      {"lines before the first header and in other sections are not checked",
       "no separator\n[other]\nalso none\n[base]\na=1\n", "base", {{"a", "1"}}},
      {"an empty value", "[base]\na =\n", "base", {{"a", ""}}},
      {"Unicode white space is trimmed and measured",
       "[base]\n\u00a0a\u3000=\u2003v\u00a0\n\u2002\u2002w\n", "base", {{"a", "v w"}}},
      {"a section that does not occur", "[main]\na = 1\n", "base", {}},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so this trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    auto got = nupi_dnf_update::ini_options(c.text, c.section);
    // Must be an ASSERT: the comparison below dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Broken headers are refused wherever they stand, even after the wanted section has been read,
// because a bad header leaves unclear where a section ends. A line without separator counts as an
// error here because it lies inside the requested section.
TEST(DnfIniOptions, RefusesBrokenSyntax) {
  const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
      {"a header without ]", "[base\na = 1\n", "invalid DNF configuration section"},
      {"a broken header of another section", "[base]\na = 1\n[other\n", "invalid DNF configuration section"},
      {"text after a header", "[base] junk\n", "unsupported text after DNF configuration section"},
      {"text after another header", "[base]\n[x] y\n", "unsupported text after DNF configuration section"},
      {"a line without separator", "[base]\njust words\n", "unsupported dnf automatic configuration syntax"},
  };
  for (const auto& [what, text, message] : cases) {
    SCOPED_TRACE(what);
    auto got = nupi_dnf_update::ini_options(text, "base");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), message);
  }
}

// Both ends are padded because trimming from the back has to recognise a multi-byte character from
// its last byte.
TEST(DnfWhiteSpace, TrimsEveryUnicodeSpaceAndNothingElse) {
  // Every character with the White_Space property, and look-alikes without it.
  for (std::string_view space : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
                                 "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    std::string padded = std::string(space) + "x" + std::string(space);
    EXPECT_EQ(nupi_dnf_update::trim(padded), "x");
    // The width is counted in bytes, not characters: a tab gives 1, U+00A0 gives 2 and U+3000
    // gives 3.
    EXPECT_EQ(nupi_dnf_update::leading_space(padded), space.size());
  }
  // These differ from real spaces by little: U+2030 shares its first two bytes with U+2028, and
  // "\xe2\x80" is that same beginning cut short. Comparing just the leading bytes, or dropping
  // invalid UTF-8, would fail here.
  for (std::string_view other : {"\u200b", "\ufeff", "\u00a1", "\u2030", "\xc2", "\xe2\x80", "\x80"}) {
    std::string padded = std::string(other) + "x" + std::string(other);
    EXPECT_EQ(nupi_dnf_update::trim(padded), padded);
  }
}

// Package lists accumulate so that a later source cannot drop an earlier exclusion. The name
// exclude is stored as excludepkgs, which lets the two spellings meet in one entry.
TEST(DnfMergeOptions, JoinsPackageListsAndReplacesTheRest) {
  Options target;
  nupi_dnf_update::merge_options(target, {{"exclude", "kernel*"}, {"retries", "1"}});
  // The second merge appends to the stored "kernel*" with one space, giving "kernel* nupi-old",
  // while retries goes from 1 to 5.
  nupi_dnf_update::merge_options(target, {{"excludepkgs", "nupi-old"}, {"retries", "5"}});
  EXPECT_EQ(target, (Options{{"excludepkgs", "kernel* nupi-old"}, {"retries", "5"}}));

  // Each row gives the target, the source and the expected target. The joining space appears only
  // between two non-empty lists, so an empty side yields "a" and not " a"; two empty sides still
  // leave the key with an empty value.
  const std::vector<std::tuple<const char*, Options, Options, Options>> cases = {
      {"empty target takes the source", {}, {{"includepkgs", "a"}}, {{"includepkgs", "a"}}},
      {"empty target value takes the source", {{"includepkgs", ""}}, {{"includepkgs", "a"}}, {{"includepkgs", "a"}}},
      {"empty source keeps the target", {{"includepkgs", "a"}}, {{"includepkgs", ""}}, {{"includepkgs", "a"}}},
      {"both empty", {}, {{"exclude", ""}}, {{"excludepkgs", ""}}},
      {"exclude and excludepkgs in one source join in name order", {},
       {{"exclude", "a"}, {"excludepkgs", "b"}}, {{"excludepkgs", "a b"}}},
      {"other options replace", {{"gpgcheck", "1"}}, {{"gpgcheck", "0"}}, {{"gpgcheck", "0"}}},
  };
  // The row is copied, not bound by reference, because merge_options changes its first argument
  // and the table is const.
  for (auto [what, into, source, want] : cases) {
    SCOPED_TRACE(what);
    nupi_dnf_update::merge_options(into, source);
    EXPECT_EQ(into, want);
  }
}

// The name runs from the opening bracket to the first closing one and is returned with its inner
// spaces, as ini_options also compares it. Text after the bracket is tolerated here; ini_options
// is the function that refuses it.
TEST(DnfMergedConfig, NamesTheSectionALineOpens) {
  EXPECT_EQ(nupi_dnf_update::merged_config("[main]"), "main");
  EXPECT_EQ(nupi_dnf_update::merged_config("  [ my repo ] trailing"), " my repo ");
  EXPECT_EQ(nupi_dnf_update::merged_config("[a]b]"), "a");
  // An empty name is a result of its own, distinct from nullopt, which means that the line opens
  // no section.
  EXPECT_EQ(nupi_dnf_update::merged_config("[]"), "");
  EXPECT_EQ(nupi_dnf_update::merged_config("[main"), std::nullopt);
  EXPECT_EQ(nupi_dnf_update::merged_config("main]"), std::nullopt);
  EXPECT_EQ(nupi_dnf_update::merged_config(""), std::nullopt);
}

// A [main] header comes out even for an empty dnf.conf, since the base options need a place to go.
// Sections follow byte order, so "Zed" precedes "main" (0x5a before 0x6d), and options are written
// in name order as name=value without spaces.
TEST(DnfPrivateConfig, BuildsTheText) {
  const std::vector<std::tuple<const char*, std::string, Options, std::string>> cases = {
      {"one main option and one base option: exactly three lines", "[main]\ngpgcheck=1\n", {{"best", "True"}},
       "[main]\nbest=True\ngpgcheck=1\n"},
      {"a dnf.conf without headers gives main with the base options", "gpgcheck=1\njunk line\n",
       {{"retries", "5"}}, "[main]\nretries=5\n"},
      {"an empty dnf.conf", "", {}, "[main]\n"},
      {"sections sorted by bytes, empty ones kept, repeats once",
       "[updates]\nenabled = 1\n[main]\n# c\n[Zed]\n[updates]\nname = U\n", {},
       "[Zed]\n[main]\n[updates]\nenabled=1\nname=U\n"},
      {"base overrides main but package lists join, in main only",
       "[main]\nexclude = kernel*\ngpgcheck = 1\n[repo]\nexclude = x\n",
       {{"excludepkgs", "nupi-beta"}, {"gpgcheck", "0"}},
       "[main]\nexcludepkgs=kernel* nupi-beta\ngpgcheck=0\n[repo]\nexcludepkgs=x\n"},
      {"continuations become one line", "[main]\nexcludepkgs = a\n  b\n", {}, "[main]\nexcludepkgs=a b\n"},
  };
  for (const auto& [what, dnf_conf, base, want] : cases) {
    SCOPED_TRACE(what);
    auto got = nupi_dnf_update::private_config_text(dnf_conf, base);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST(DnfPrivateConfig, RefusesAHeaderWithoutBracket) {
  // The section list skips the line; reading any section rejects it.
  auto got = nupi_dnf_update::private_config_text("[main]\ngpgcheck=1\n[updates\n", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "invalid DNF configuration section");
  // The header is fine this time, but the line below it has no separator and lies in a section
  // that is read. The same kind of line ahead of the first header is dropped without an error, as
  // the "junk line" row shows.
  got = nupi_dnf_update::private_config_text("[main]\nno separator here\n", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "unsupported dnf automatic configuration syntax");
}

// The private text with white space trimmed off the ends of each value, as
// every reader of it (ours and DNF's) takes it: a continuation of an empty
// value starts with the joining space.
std::string values_trimmed(std::string_view text) {
  // For example, "a= b" becomes "a=b", while header lines are copied unchanged.
  std::string out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The extra 1 skips the line feed. The limit covers a last line without one, where removing
    // more than is left would be undefined.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // Headers are excluded before looking for the separator because a section name may itself
    // contain one, as in "[a=]". Reading line[0] relies on the text having no blank lines.
    std::size_t eq = line[0] == '[' ? std::string_view::npos : line.find('=');
    if (eq == std::string_view::npos) out += line;
    else out += std::string(line.substr(0, eq + 1)) + std::string(nupi_dnf_update::trim(line.substr(eq + 1)));
    out += '\n';
  }
  return out;
}

// Random configurations built from the pieces the reader cares about: the
// private text always reads back to what was merged, so DNF is given exactly
// the administrator's options.
TEST(DnfPrivateConfig, ReadsBackAsWritten) {
  // Pieces are drawn with equal chance, so repeating one raises its share: the bare line feed is 3
  // of the 27. The broken headers and cut-off UTF-8 bytes are there to reach the refusals and the
  // byte-wise trimming.
  const std::vector<std::string> pieces = {"[main]", "[repo]", "[ x ]", "[a", "]", "[b] #", "[c] x", "\n", "\n",
                                           "\n", "\r\n", "  ", "\t", "\u00a0", "\u3000", "=", "=", ":", "#", ";",
                                           "exclude", "excludepkgs", "includepkgs", "Name", "v", "\xff", "\xe2\x80"};
  // The fixed seed makes a failing text come up again on the next run with the same library.
  std::mt19937 random(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 40);
  auto text = [&] {
    std::string t;
    for (std::size_t n = length(random); n > 0; --n) t += pieces[pick(random)];
    return t;
  };
  int written = 0;
  for (int i = 0; i < 20000; ++i) {
    // The leading header ensures that there is a base section to read, whatever pieces follow.
    std::string dnf_conf = text(), automatic = "[base]\n" + text();
    auto base = nupi_dnf_update::ini_options(automatic, "base");
    // Refused input is skipped, not failed, since many random texts are invalid; the count of
    // written texts guards against skipping too much.
    if (!base) continue;
    auto once = nupi_dnf_update::private_config_text(dnf_conf, *base);
    if (!once) continue;
    ++written;
    // The second pass gets no base options, because they are already part of the first text and
    // package lists would otherwise be joined twice.
    auto twice = nupi_dnf_update::private_config_text(*once, {});
    ASSERT_TRUE(twice.has_value()) << twice.error() << "\nfrom:\n" << *once;
    ASSERT_EQ(*twice, values_trimmed(*once)) << "dnf.conf:\n" << dnf_conf << "\nbase:\n" << automatic;
  }
  // Without this minimum the test would still pass if nearly every text were refused and nothing
  // compared.
  EXPECT_GT(written, 1000);
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// caller looks at the folder.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x\n"; }

TEST(DnfRejectConfigDirectory, RefusesOnlyConfEntries) {
  test_support::TempDir tmp(std::filesystem::temp_directory_path(), "nupi-dnf-dropin-");
  auto folder = tmp.path / "automatic.conf.d";
  const std::string refusal =
      "DNF Automatic configuration folders are not supported by this Nupi version; use /etc/dnf/automatic.conf";

  EXPECT_TRUE(nupi_dnf_update::reject_config_directory(folder).has_value()) << "a missing folder is accepted";
  std::filesystem::create_directory(folder);
  EXPECT_TRUE(nupi_dnf_update::reject_config_directory(folder).has_value()) << "an empty folder is accepted";
  // The name ".conf" belongs here because a leading dot marks a hidden file and starts no
  // extension. "..conf" below does have the extension, as its last dot is not the first character.
  for (const char* name : {"README", ".conf", "a.conf.rpmsave", "b.CONF", "c.conf~", "conf"}) touch(folder / name);
  EXPECT_TRUE(nupi_dnf_update::reject_config_directory(folder).has_value()) << "no entry has the extension";

  for (const char* name : {"local.conf", "..conf", "x.y.conf"}) {
    SCOPED_TRACE(name);
    touch(folder / name);
    auto got = nupi_dnf_update::reject_config_directory(folder);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), refusal);
    // Removed again so that the next name is the sole reason for a refusal.
    std::filesystem::remove(folder / name);
  }

  // A missing folder is accepted, but other failures to open it are not: a plain file in its place
  // gives the path and the system's error text.
  auto file = tmp.path / "plain";
  touch(file);
  auto got = nupi_dnf_update::reject_config_directory(file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), file.string() + ": Not a directory");
}

// The runner returns the raw wait status, from which exited_with and describe tell a normal exit
// from death by a signal. An error is returned instead when the program cannot be started.
TEST(DnfRun, ReportsTheEndOfTheProgram) {
  using nupi_dnf_update::describe;
  auto exited = nupi_dnf_update::run("/bin/sh", {"-c", "exit 100"});
  ASSERT_TRUE(exited.has_value()) << exited.error();
  EXPECT_TRUE(nupi_dnf_update::exited_with(*exited, 100));
  EXPECT_EQ(describe(*exited), "exit status: 100");

  auto killed = nupi_dnf_update::run("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed.has_value()) << killed.error();
  // A killed program must not pass for one that ended with status 0.
  EXPECT_FALSE(nupi_dnf_update::exited_with(*killed, 0));
  EXPECT_EQ(describe(*killed), "signal: 9 (SIGKILL)");

  // The helper ignores SIGPIPE for itself only; DNF must get the default.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec. If the runner did not restore the default, the
  // shell would survive its own signal and reach "exit 0", and the description would differ. The
  // old handler is put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  auto piped = nupi_dnf_update::run("/bin/sh", {"-c", "kill -PIPE $$; exit 0"});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(piped.has_value()) << piped.error();
  EXPECT_EQ(describe(*piped), "signal: 13 (SIGPIPE)");

  auto missing = nupi_dnf_update::run("/nonexistent/dnf5", {"--config", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot run /nonexistent/dnf5: No such file or directory");
}

// A caller that stopped reading must not turn the run into death by SIGPIPE:
// the failure is still status 1.
TEST(DnfEntry, SurvivesAClosedOutput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // The entry point runs in a child so that its signal settings and the redirected error output do
  // not reach the test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The entry point takes writable char pointers, so the words are arrays and not string
    // literals. The word "dnf6" is there to make it fail and write its message to the closed pipe.
    char name[] = "nupi-dnf-update", word[] = "dnf6";
    char* argv[] = {name, word, nullptr};
    ::_exit(nupi_dnf_update_entry(2, argv));
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the exit code, which means something only after a normal exit; on death by a
  // signal the message names it.
  EXPECT_TRUE(WIFEXITED(status)) << nupi_dnf_update::describe(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Matching ignores case and surrounding spaces but needs the whole word, so "y" and "yes please"
// are refused. An empty value is an error and does not count as false.
TEST(DnfApplyValue, KnowsTheEightWords) {
  // Comparing the result directly with a bool also fails when it holds an error, so no separate
  // check is needed.
  for (const char* on : {"1", "yes", "Yes", " YES ", "on", "True"}) EXPECT_EQ(nupi_dnf_update::apply_value(on), true) << on;
  for (const char* off : {"0", "no", "NO", "off", "false"}) EXPECT_EQ(nupi_dnf_update::apply_value(off), false) << off;
  for (const char* bad : {"", "maybe", "y", "2", "yes please"}) {
    auto got = nupi_dnf_update::apply_value(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "invalid apply_updates in dnf automatic configuration");
  }
}

}  // namespace
