// The bodies this program answers itself: the dispatcher's own small
// commands, and the Linux facts that live beside start-up.
#pragma once

#include <functional>

#include "command_gen.hpp"

namespace nupi {

class DesktopBodies : public svc::Desktop {
 public:
  // `show` brings the main window to the front (window_actions::show).
  explicit DesktopBodies(std::function<void(shell::App*)> show = {}) : show_(std::move(show)) {}

  Answer set_autostart(const Call&, const args::set_autostart&) override;
  Answer autostart_status(const Call&) override;
  Answer opens_scheme(const Call&, const args::opens_scheme&) override;
  Answer show_window(const Call& c) override;

 private:
  std::function<void(shell::App*)> show_;
};

// Linux integration's bodies that exist so far: the desktop facts and the
// permission answers. Those that wait on D-Bus run on the blocking pool
// (the dispatcher blocks on this owner).
class LinuxFacts : public svc::Linux {
 public:
  // `notes_image` reads a pasted clipboard image for the notes page
  // (notes_clipboard::read); without it there is never an image to give.
  explicit LinuxFacts(std::function<Answer(const Call&)> notes_image = {}) : notes_image_(std::move(notes_image)) {}

  Answer linux_input_context(const Call&) override;
  Answer permissions_mic_check(const Call&, const args::permissions_mic_check&) override;
  Answer permissions_mic_switch(const Call&) override;
  Answer permissions_fix(const Call&, const args::permissions_fix&) override;
  Answer permissions_open(const Call&, const args::permissions_open&) override;
  Answer permissions_read(const Call&) override;
  Answer permitted(const Call&) override;
  Answer linux_input_allow(const Call&, const args::linux_input_allow&) override;
  Answer read_notes_clipboard(const Call&) override;
  // Voice conversations (linux/talk.hpp); open and answer wait for the helper.
  Answer linux_talk_open(const Call&, const args::linux_talk_open&) override;
  Answer linux_talk_answer(const Call&, const args::linux_talk_answer&) override;
  Answer linux_talk_send(const Call&, const args::linux_talk_send&) override;
  Answer linux_talk_close(const Call&, const args::linux_talk_close&) override;

 private:
  std::function<Answer(const Call&)> notes_image_;
};

}  // namespace nupi
