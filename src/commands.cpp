/*
 * Looks up an app command by name and gives printable words for owners and argument kinds. The
 * compiler first checks TABLE, then make_groups sorts its indices by name length into GROUPS, and
 * find searches the one group whose length fits. GROUPS is a constant, so find needs no set-up
 * call and no lock.
 */
#include "commands.hpp"

#include <algorithm>
#include <cstring>

namespace nupi::commands {
namespace {

constexpr std::size_t count_mode(Mode m) {
  std::size_t n = 0;
  for (const auto& s : TABLE) n += s.mode == m ? 1 : 0;
  return n;
}

constexpr bool names_unique() {
  for (std::size_t i = 0; i < COUNT; ++i)
    for (std::size_t j = i + 1; j < COUNT; ++j)
      if (TABLE[i].name == TABLE[j].name) return false;
  return true;
}

constexpr bool lengths_in_range() {
  for (const auto& s : TABLE)
    if (s.name.size() < kMinName || s.name.size() > kMaxName) return false;
  return true;
}

static_assert(COUNT == 121, "the vocabulary holds 121 app commands");
// The two counts add up to COUNT, so a command added to the list means changing the total and one
// of these.
static_assert(count_mode(Mode::Sync) == 40 && count_mode(Mode::Async) == 81);
static_assert(names_unique());
static_assert(lengths_in_range());

// Indices grouped by name length; GROUP[len]..GROUP[len + 1] is one group.
struct Groups {
  std::array<std::uint16_t, COUNT> order{};
  // Two more than kMaxName, because find reads start[len + 1] even for the longest name.
  std::array<std::uint16_t, kMaxName + 2> start{};
};

// Goes through TABLE once per length, so names of equal length keep their list order. Lengths with
// no name get an empty group, whose start equals the next start.
constexpr Groups make_groups() {
  Groups g;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kMaxName; ++len) {
    g.start[len] = static_cast<std::uint16_t>(k);
    for (std::size_t i = 0; i < COUNT; ++i)
      if (TABLE[i].name.size() == len) g.order[k++] = static_cast<std::uint16_t>(i);
  }
  g.start[kMaxName + 1] = static_cast<std::uint16_t>(k);
  return g;
}

constexpr Groups GROUPS = make_groups();

// The shortest and the longest name bound the 21 length groups.
static_assert(GROUPS.start[kMinName + 1] > GROUPS.start[kMinName], "a 7-byte name exists");
static_assert(GROUPS.start[kMaxName + 1] > GROUPS.start[kMaxName], "a 27-byte name exists");

}  // namespace

std::optional<Id> find(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len < kMinName || len > kMaxName) return std::nullopt;
  for (std::size_t k = GROUPS.start[len]; k < GROUPS.start[len + 1]; ++k) {
    const auto i = GROUPS.order[k];
    // Both sides hold exactly len bytes, since the group contains names of that length only. The
    // index converts straight to Id because the enum and TABLE come from the same list in the same
    // order.
    if (std::memcmp(TABLE[i].name.data(), name.data(), len) == 0) return static_cast<Id>(i);
  }
  return std::nullopt;
}

std::string_view owner_name(Owner o) {
  switch (o) {
    case Owner::Desktop: return "desktop";
    case Owner::Helper: return "helper";
    case Owner::Ending: return "ending";
    case Owner::Holds: return "holds";
    case Owner::Tray: return "tray";
    case Owner::UpdatePlace: return "update_place";
    case Owner::Early: return "early";
    case Owner::Notes: return "notes";
    case Owner::Dictate: return "dictate";
    case Owner::Dictation: return "dictation";
    case Owner::Linux: return "linux";
    case Owner::Side: return "side";
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::OptBool: return "bool?";
    case Kind::Str: return "string";
    case Kind::OptStr: return "string?";
    case Kind::Number: return "number";
    case Kind::U64: return "u64";
    case Kind::IntArray: return "int[]";
    case Kind::StrArray: return "string[]";
    case Kind::Record: return "record";
    case Kind::OptRecord: return "record?";
    case Kind::Any: return "any";
    case Kind::ScheduledArray: return "Scheduled[]";
  }
  return "?";
}

}  // namespace nupi::commands
