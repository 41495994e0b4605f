// The Dictation owner's command bodies: the journal's history, audio,
// forgetting and upload bookkeeping, the account that owns new dictations,
// and the pill window's commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "command_gen.hpp"

namespace dictation {

// The account that owns new dictations; the engine copies it into Kept lines.
struct Owner {
  std::mutex mutex;
  std::optional<std::string> user;
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return user;
  }
};
inline Owner OWNER;

// The history folder: the app-local data folder itself.
std::expected<std::filesystem::path, std::string> history_dir(shell::App* app);

// Journals what the recognition service heard for a dictation.
std::expected<void, std::string> remember_heard(shell::App* app, const std::string& id, const std::string& heard,
                                                const std::string& language, std::uint64_t at_ms,
                                                std::optional<nupi::Json> transcription);

// A new history id: the wall clock's milliseconds in hex, "-", and four hex
// digits of a random 16-bit number.
std::string new_history_id(std::uint64_t now_ms);

// Registers the pill card's two listeners; once, at set-up.
void install(shell::App& app);

class Bodies : public nupi::svc::Dictation {
 public:
  using Folder = std::function<std::expected<std::filesystem::path, std::string>(const nupi::Call&)>;
  using Clock = std::function<std::uint64_t()>;
  using Events = std::function<void(const nupi::Call&, const std::string& event, const nupi::Json& payload)>;
  // Tests name the folder, the clock and where events go; the program takes
  // the app's.
  explicit Bodies(Folder folder = {}, Clock now = {}, Events events = {});

  nupi::Answer dictation_history(const nupi::Call& c) override;
  nupi::Answer dictation_audio(const nupi::Call& c, const nupi::args::dictation_audio& a) override;
  nupi::Answer dictation_forget(const nupi::Call& c, const nupi::args::dictation_forget& a) override;
  nupi::Answer dictation_unsent(const nupi::Call& c) override;
  nupi::Answer dictation_sound(const nupi::Call& c, const nupi::args::dictation_sound& a) override;
  nupi::Answer dictation_mark(const nupi::Call& c, const nupi::args::dictation_mark& a) override;
  nupi::Answer dictation_settled(const nupi::Call& c, const nupi::args::dictation_settled& a) override;
  nupi::Answer dictation_set_owner(const nupi::Call& c, const nupi::args::dictation_set_owner& a) override;
  // Delivery holds its thread through the paste and the correction watch.
  nupi::Answer dictation_deliver(const nupi::Call& c, const nupi::args::dictation_deliver& a) override;
  nupi::Answer dictation_quote(const nupi::Call& c, const nupi::args::dictation_quote& a) override;
  // Context for a dictation from the focused field (blocking AT-SPI reads).
  nupi::Answer dictation_before_cursor(const nupi::Call& c) override;
  nupi::Answer dictation_window_words(const nupi::Call& c) override;
  nupi::Answer pill_open(const nupi::Call& c) override;
  nupi::Answer pill_record(const nupi::Call& c, const nupi::args::pill_record& a) override;
  // The pill window: wanted or not, the page's size and layout, its fresh start.
  nupi::Answer pill_shown(const nupi::Call& c, const nupi::args::pill_shown& a) override;
  nupi::Answer pill_size(const nupi::Call& c, const nupi::args::pill_size& a) override;
  nupi::Answer pill_fresh(const nupi::Call& c) override;

 private:
  Folder folder_;
  Clock now_;
  Events events_;
};

}  // namespace dictation
