// Permission helper windows ("helper-" labels): the record of the one that
// may be open, the commands its page invokes, and the report to main.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "command_gen.hpp"

namespace helper {

struct Open {
  std::string label;
  std::string which;
  std::chrono::steady_clock::time_point opened;
  bool dragged = false;
};

// The one helper record. Nothing fills it on this system.
struct Record {
  std::mutex mu;
  std::optional<Open> open;
};
Record& OPEN();

// The event that tells main how a helper ended.
inline constexpr const char* TOLD_EVENT = "nupi://permission-helper";
nupi::Json told(const Open& record, std::string_view kind, std::optional<std::string> why,
                std::optional<bool> accepted, std::chrono::steady_clock::time_point now);

void show(shell::App& app, std::string_view key);
bool finish(shell::App& app, const std::string& label, std::string_view kind, std::optional<std::string> why);
void tell(shell::App& app, const Open& record, std::string_view kind, std::optional<std::string> why,
          std::optional<bool> accepted);
void shut(shell::App& app, const std::string& label);

// 440 × clamp(height, 60, 320) logical pixels.
inline constexpr double WIDTH = 440;
double clamp_height(double height);

class Bodies : public nupi::svc::Helper {
 public:
  nupi::Answer helper_close(const nupi::Call& c) override;
  nupi::Answer helper_tile(const nupi::Call& c, const nupi::args::helper_tile&) override;
  nupi::Answer helper_height(const nupi::Call& c, const nupi::args::helper_height&) override;
  nupi::Answer helper_subject(const nupi::Call& c) override;
};

}  // namespace helper
