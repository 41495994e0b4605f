// The command vocabulary against the original table: every name, its mode,
// its use of the calling window and its argument keys in body order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"

namespace {

using nupi::commands::Mode;
using enum nupi::commands::Mode;

// One expected command. An empty keys string means it takes no page arguments. Rows are looked up
// by name, so their order carries no meaning.
struct Row {
  const char* name;
  Mode mode;
  bool window;
  const char* keys;  // page argument keys, space separated, in body order
};

// Transcribed from the command table, independent of commands.def.
const Row EXPECTED[] = {
    {"helper_close", Async, true, ""},
    {"helper_tile", Async, true, "x y w h"},
    {"helper_height", Async, true, "height"},
    {"helper_subject", Async, true, ""},
    {"set_autostart", Sync, false, "on"},
    {"autostart_status", Sync, false, ""},
    {"set_handover", Sync, false, "open"},
    {"update_install_running", Sync, false, "running"},
    {"set_update_armed", Sync, false, "armed"},
    {"idle_holds", Async, false, ""},
    {"request_idle_install", Async, false, "version"},
    {"request_update_install", Sync, false, ""},
    {"tray_words", Sync, false, "words"},
    {"request_restart", Sync, false, ""},
    {"request_quit", Sync, false, ""},
    {"show_window", Sync, false, ""},
    {"bundle_replaced", Sync, false, ""},
    {"update_blocked", Sync, false, ""},
    {"update_probe", Async, false, "url"},
    {"opens_scheme", Sync, false, "scheme"},
    {"claim_record_press", Sync, true, "id"},
    {"pending_record_presses", Sync, true, "account"},
    {"early_take", Sync, false, "event"},
    {"upload_recording", Async, false, "req"},
    {"discard_local", Async, false, "path"},
    {"push_live", Async, false, "req"},
    {"abandon_live", Async, false, "req"},
    {"upload_attachment", Async, false, "req"},
    {"sign_in", Async, false, "apiBase deviceName provider ticket"},
    {"calendar_authorize", Async, false, "apiBase token provider hint purpose want ticket"},
    {"link_authorize", Async, false, "apiBase token provider ticket workOrgId"},
    {"stop_browser_trip", Sync, false, "lane"},
    {"notes_calls_state", Sync, false, ""},
    {"notes_calls_scan", Async, false, "skip"},
    {"notes_calls_copy", Async, false, "media"},
    {"notes_calls_choose", Async, false, "title"},
    {"notes_calls_forget", Sync, false, ""},
    {"dictate_mics", Async, false, ""},
    {"dictate_settled", Sync, false, "id"},
    {"dictate_conversation", Sync, false, "call on"},
    {"wake_clip", Sync, false, "id"},
    {"wake_status", Sync, false, ""},
    {"wake_set", Sync, false, "on practice"},
    {"dictate_abandon", Sync, false, "id"},
    {"dictate_connect", Sync, false, "id ticket fallback"},
    {"dictate_choose", Sync, false, "on"},
    {"dictate_tick", Sync, false, "on"},
    {"dictate_triggers", Sync, false, "fnOn mice shortcuts"},
    {"dictate_keys_heard", Sync, false, ""},
    {"dictate_permitted", Sync, false, ""},
    {"dictate_arm", Sync, false, "on"},
    {"dictation_forget", Async, false, "id"},
    {"dictation_audio", Async, false, "id"},
    {"dictation_history", Async, false, ""},
    {"dictation_set_owner", Sync, false, "user"},
    {"dictation_settled", Async, false, "id user measured"},
    {"dictation_mark", Async, false, "id kind"},
    {"dictation_sound", Async, false, "audio"},
    {"dictation_unsent", Async, false, ""},
    {"dictation_quote", Sync, false, "on"},
    {"dictation_trusted", Sync, false, ""},
    {"dictation_window_words", Async, false, ""},
    {"dictation_before_cursor", Async, false, ""},
    {"dictation_deliver", Async, false, "text said language releasedAt historyId"},
    {"pill_open", Async, false, ""},
    {"pill_record", Async, false, "fromVoice"},
    {"pill_size", Async, true, "width height layout"},
    {"pill_fresh", Async, false, ""},
    {"pill_shown", Async, false, "on spot meeting"},
    {"crash_reports", Async, true, ""},
    {"linux_input_context", Sync, false, ""},
    {"linux_input_allow", Async, false, "enableExtensions"},
    {"linux_focus_setup", Async, false, ""},
    {"linux_notice_post", Async, false, "id token title body record dismiss"},
    {"linux_notice_withdraw", Async, false, "id"},
    {"linux_talk_open", Async, false, "id"},
    {"linux_talk_answer", Async, false, "id sdp"},
    {"linux_talk_send", Sync, false, "id message"},
    {"linux_talk_close", Sync, false, "id"},
    {"read_notes_clipboard", Async, true, ""},
    {"permissions_mic_check", Async, false, "micUid"},
    {"permissions_mic_switch", Sync, false, ""},
    {"permissions_fix", Async, false, "key"},
    {"permissions_open", Async, false, "key"},
    {"permissions_read", Async, false, ""},
    {"caption_frame", Async, true, "frame start"},
    {"caption_ready", Async, true, ""},
    {"caption_resize", Async, true, "width height revision"},
    {"caption_action", Async, true, "action"},
    {"show_call_card", Async, false, "id title appName"},
    {"card_height", Async, true, "id height painted"},
    {"card_subject", Async, true, ""},
    {"card_answer", Async, false, "id action"},
    {"hide_call_card", Async, false, "id"},
    {"withdraw_meeting_offers", Async, false, "eventIds"},
    {"schedule_meeting_offers", Async, false, "offers"},
    {"withdraw_update_notice", Async, false, "version"},
    {"post_update_notice", Async, false, "version title body"},
    {"withdraw_stuck_notice", Async, false, ""},
    {"post_stuck_notice", Async, false, "title body"},
    {"withdraw_still_notice", Async, false, ""},
    {"post_ask_notice", Async, false, "id title body"},
    {"withdraw_script_notice", Async, false, "id"},
    {"post_script_notice", Async, false, "id title body"},
    {"post_still_notice", Async, false, "title body"},
    {"withdraw_call_notice", Async, false, "id"},
    {"post_call_notice", Async, false, "id title body"},
    {"open_notice_settings", Async, false, ""},
    {"request_notices", Async, false, ""},
    {"notice_status", Async, false, ""},
    {"selected_browser_meeting", Async, true, "apps"},
    {"offer_state", Async, false, ""},
    {"withdraw_phone_calls_notice", Async, false, ""},
    {"post_phone_calls_notice", Async, false, "title body"},
    {"crash_reports_ack", Async, true, "ids"},
    {"pick_file", Async, false, ""},
    {"pick_import", Async, false, "extensions videos exports"},
    {"prepare_dropped_import", Async, false, "id extensions videos"},
    {"discard_import", Sync, false, "path"},
    {"save_text", Async, false, "name text"},
    {"dictation_save_audio", Async, false, "id name"},
};

// Rebuilds the spelling used in Row::keys from a table entry, so one string comparison covers the
// number of keys, their names and their order. For helper_tile the four keys join to "x y w h";
// with argc 0 the loop does not run and the result is the empty string that rows use for no
// arguments.
std::string keys_of(const nupi::commands::Info& s) {
  std::string out;
  for (std::size_t i = 0; i < s.argc; ++i) {
    if (i) out += ' ';
    out += s.args[i].key;
  }
  return out;
}

// Walks the expected rows and checks what find and info give for each. The size checks come first
// because the walk can only notice commands that have a row; one present in the table alone has to
// show up through COUNT. Adding or removing a command therefore means changing its row, the 121 in
// this test and the mode counts in ModesCountAsTabled.
TEST(Commands, EveryTabledNameIsFoundWithItsModeWindowAndKeys) {
  ASSERT_EQ(std::size(EXPECTED), 121u);
  ASSERT_EQ(nupi::commands::COUNT, 121u);
  // Collects the names so that a repeated row is noticed. A copy would pass each lookup below, but
  // 121 rows with one repeat leave only 120 distinct names.
  std::set<std::string> seen;
  for (const auto& row : EXPECTED) {
    SCOPED_TRACE(row.name);
    auto id = nupi::commands::find(row.name);
    // An ASSERT ends the test here for an unknown name, because the next line dereferences the
    // optional. The EXPECTs after it let the remaining rows be checked even when a field differs.
    ASSERT_TRUE(id.has_value());
    const auto& s = nupi::commands::info(*id);
    EXPECT_EQ(s.name, row.name);
    EXPECT_EQ(s.mode, row.mode);
    EXPECT_EQ(s.window, row.window);
    EXPECT_EQ(keys_of(s), row.keys);
    seen.insert(row.name);
  }
  EXPECT_EQ(seen.size(), 121u);
}

// Counts modes over the table itself, not through find. The two totals have to add up to the
// number of commands: 40 + 81 = 121.
TEST(Commands, ModesCountAsTabled) {
  int sync = 0, async = 0;
  // The conditional yields one of the two counters itself, not a copy, so the ++ changes that
  // counter. Whatever is not Sync lands in async.
  for (const auto& s : nupi::commands::TABLE) (s.mode == Sync ? sync : async)++;
  EXPECT_EQ(sync, 40);
  EXPECT_EQ(async, 81);
}

// find must match the whole name byte for byte. The misses vary in length as well as spelling: 6
// and 28 bytes lie just outside the range of real names, and 25 lies inside it but belongs to no
// name. The 27-byte near miss has the length of withdraw_phone_calls_notice and differs only in
// its last letter, so a check of length and leading letters alone would accept it.
TEST(Commands, NearMissesAreUnknown) {
  const char* misses[] = {
      "Show_window",           // letter case
      "SHOW_WINDOW",
      "show_window ",          // trailing blank
      " show_window",          // leading blank
      "show_windo",            // prefix
      "show_windows",          // longer
      "show-window",
      "plugin:capture|capture_status",  // plug-in commands never come here
      "capture_status",        // a plug-in command's bare name
      "start_capture",
      "",
      "abcdef",                       // 6 bytes: shorter than any name
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 28 bytes: longer than any name
      "withdraw_phone_calls_noticE",   // 27 bytes, one letter off
      "aaaaaaaaaaaaaaaaaaaaaaaaa",     // 25 bytes: a length with no names
      "aaaaaaaaaaaaaaaaaaaaaaaaaa",    // 26 bytes
  };
  for (const char* m : misses) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(nupi::commands::find(m).has_value());
  }
  // Needs an explicit length: as a plain C string it would end at the NUL and become show_window,
  // a real name. The 12 counts its 11 characters and the NUL, which find must treat as part of the
  // name.
  EXPECT_FALSE(nupi::commands::find(std::string_view("show_window\0", 12)).has_value());
  EXPECT_FALSE(nupi::commands::find(std::string(6, 'x')).has_value());
  EXPECT_FALSE(nupi::commands::find(std::string(28, 'x')).has_value());
}

// Fixes the range that the length cases in NearMissesAreUnknown rely on. sign_in is the shortest
// name with 7 bytes and withdraw_phone_calls_notice the longest with 27. A new name outside that
// range means choosing new lengths there too.
TEST(Commands, NamesSpanSevenToTwentySevenBytes) {
  // Both start beyond the expected results, so an empty table fails with 100 and 0.
  std::size_t lo = 100, hi = 0;
  for (const auto& s : nupi::commands::TABLE) {
    lo = std::min(lo, s.name.size());
    hi = std::max(hi, s.name.size());
  }
  EXPECT_EQ(lo, 7u);
  EXPECT_EQ(hi, 27u);
}

TEST(Commands, SharedBodyOnlyWherePermitted) {
  // dictate_permitted and dictation_trusted share one body; no other two do.
  std::map<std::pair<int, std::string_view>, std::vector<std::string_view>> bodies;
  // The owner is part of the key, so bodies of the same name under two owners form separate
  // groups. Names are appended in table order.
  for (const auto& s : nupi::commands::TABLE) bodies[{static_cast<int>(s.owner), s.body}].push_back(s.name);
  for (const auto& [k, names] : bodies) {
    // A body used by one command must carry that command's own name, as sign_in needs a body
    // called sign_in.
    if (names.size() == 1) {
      EXPECT_EQ(k.second, names[0]);
      continue;
    }
    EXPECT_EQ(k.second, "permitted");
    // The whole vector is compared, so a third name in the group fails, and so does the pair in
    // the other order.
    EXPECT_EQ(names, (std::vector<std::string_view>{"dictate_permitted", "dictation_trusted"}));
  }
}

}  // namespace
