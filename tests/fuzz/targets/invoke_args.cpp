// A page's command arguments: the strict JSON reader, then every kind of
// argument read by key from what it gives.
#include <decode.hpp>

#include <base/records.hpp>

#include "input.hpp"

namespace {

using nupi::commands::Kind;

template <Kind K>
void read_as(const nupi::Input& in, const nupi::Json& whole) {
  (void)nupi::decode::arg<K>(in, "fuzz_command", "a", "FuzzRecord");
  (void)nupi::decode::value<K>(whole, "FuzzRecord");
}

template <Kind... Ks>
void read_all(const nupi::Input& in, const nupi::Json& whole) {
  (read_as<Ks>(in, whole), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::records::parse(fuzz::text(data, size));
  if (!parsed) {
    // The bytes form of a call is read by the same functions.
    nupi::Input raw = nupi::Bytes(data, data + size);
    read_all<Kind::Bool, Kind::Str, Kind::Any>(raw, nupi::Json());
    return 0;
  }
  // Keys by name and, in the array form, by place.
  base::records::Fields fields(*parsed, "FuzzRecord", {"a", "b", "c"});
  if (fields.shape()) {
    (void)fields.text("a");
    (void)fields.maybe_text("b");
    (void)fields.maybe_number("c");
    (void)fields.i64("a");
    (void)fields.maybe_unsigned("b", 0xFFFFFFFFu, "u32");
    (void)fields.flag("c");
  }
  (void)base::records::shown(*parsed);
  nupi::Input in = *parsed;
  read_all<Kind::Bool, Kind::OptBool, Kind::Str, Kind::OptStr, Kind::Number, Kind::U64, Kind::IntArray,
           Kind::StrArray, Kind::Record, Kind::OptRecord, Kind::Any, Kind::ScheduledArray>(in, *parsed);
  return 0;
}
