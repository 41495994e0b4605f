#include "desktop_bodies.hpp"

#include "device_facts.hpp"
#include "linux/permissions.hpp"
#include "linux/talk.hpp"
#include "linux_broker.hpp"

namespace nupi {

// No start-at-login on this system; the pages then offer no such setting.
Answer DesktopBodies::set_autostart(const Call&, const args::set_autostart&) { return fail("unsupported"); }
Answer DesktopBodies::autostart_status(const Call&) { return json("unsupported"); }

// Which application opens a scheme is not asked on this system.
Answer DesktopBodies::opens_scheme(const Call&, const args::opens_scheme&) { return null(); }

Answer DesktopBodies::show_window(const Call& c) {
  if (show_) show_(c.app);
  return null();
}

Answer LinuxFacts::linux_input_context(const Call&) {
  return json(linux_input::to_json(linux_input::linux_input_context()));
}

// No permission panes on this system: fixed answers, nothing is started.
Answer LinuxFacts::permissions_mic_check(const Call&, const args::permissions_mic_check&) {
  return json(permissions::mic_check());
}
Answer LinuxFacts::permissions_mic_switch(const Call&) { return json(permissions::mic_switch()); }
Answer LinuxFacts::permissions_fix(const Call&, const args::permissions_fix&) { return json(permissions::fix()); }
Answer LinuxFacts::permissions_open(const Call&, const args::permissions_open&) { return json(permissions::open()); }
Answer LinuxFacts::permissions_read(const Call&) { return json(permissions::read()); }

// dictate_permitted and dictation_trusted: one answer for both.
Answer LinuxFacts::permitted(const Call&) { return json(linux_input::permitted()); }

// Blocks while pkexec asks (up to 120 s).
Answer LinuxFacts::linux_input_allow(const Call&, const args::linux_input_allow& a) {
  auto got = linux_input::allow(a.enableExtensions);
  if (!got) return fail(got.error());
  return json(*got);
}

Answer LinuxFacts::read_notes_clipboard(const Call& c) {
  if (!notes_image_) return Reply{Bytes{}};
  return notes_image_(c);
}

Answer LinuxFacts::linux_talk_open(const Call& c, const args::linux_talk_open& a) {
  auto offer = linux_talk::open(c.app, a.id);
  if (!offer) return fail(offer.error());
  return json(std::move(*offer));
}

Answer LinuxFacts::linux_talk_answer(const Call&, const args::linux_talk_answer& a) {
  if (auto done = linux_talk::answer(a.id, a.sdp); !done) return fail(done.error());
  return null();
}

Answer LinuxFacts::linux_talk_send(const Call&, const args::linux_talk_send& a) {
  if (auto done = linux_talk::send(a.id, a.message); !done) return fail(done.error());
  return null();
}

Answer LinuxFacts::linux_talk_close(const Call&, const args::linux_talk_close& a) {
  linux_talk::close(a.id);
  return null();
}

}  // namespace nupi
