// Entry points of the notes service client for the app-command dispatcher.
//
// Every body is a plain blocking function: run it on the blocking pool (or a
// task thread), never on the GTK main thread. Each takes a mobile::Context:
//
//   ctx.emit     sink for events to every page ("nupi://upload-reach")
//   ctx.clock    clock for the retry waits and the push budget (nullptr: real)
//   ctx.allowed  the recordings and all-day folders (plus imports for
//                attachments) and the files chosen in a native dialog during
//                this run; any other path is refused
//   ctx.limits   connect / whole-request time limits (defaults 15 s / 180 s)
//   ctx.diag     standard-error line sink (nullptr: stderr)
//
// The simplest wiring is mobile::commands below: hand it the "req" value
// as decoded by key, and it reads the record and runs the body. Or decode
// "req" yourself with the strict readers (reject the call with
// mobile::arg_error("req", "<command>", message) when they fail); the
// parse_* text readers also refuse repeated keys.
//
//   upload_recording {req}   upload::read_upload_request (or parse_upload_request from text) → upload::upload_recording
//   discard_local {path}     upload::discard_local(ctx, path)
//   push_live {req}          live::read_live_request → live::push_live
//   abandon_live {req}       live::read_live_request → live::abandon_live
//   upload_attachment {req}  attach::read_attach_request → attach::upload_attachment
//   notes_calls_state        notes_calls::notes_calls_state()        (answer at once)
//   notes_calls_forget       notes_calls::notes_calls_forget()       (answer at once)
//   notes_calls_copy {media} notes_calls::notes_calls_copy(media)
//   notes_calls_scan {skip}  notes_calls::notes_calls_scan(skip)
//   notes_calls_choose {title} notes_calls::notes_calls_choose(title)
//
// Results are nlohmann::ordered_json (key order matters to the pages); an
// error text rejects the page's call unchanged.
#pragma once

#include "mobile/attach.hpp"
#include "mobile/context.hpp"
#include "mobile/files.hpp"
#include "mobile/live.hpp"
#include "mobile/net.hpp"
#include "mobile/records.hpp"
#include "mobile/text.hpp"
#include "mobile/upload.hpp"

namespace mobile::commands {

// Each reads its record argument first; one that does not read rejects the
// call with "invalid args `req` for command `<name>`: <reader's message>"
// before anything is touched.
std::expected<Json, std::string> upload_recording(const Context& ctx, const Json& req);
std::expected<Json, std::string> discard_local(const Context& ctx, const std::string& path);
std::expected<Json, std::string> push_live(const Context& ctx, const Json& req);
std::expected<Json, std::string> abandon_live(const Context& ctx, const Json& req);
std::expected<Json, std::string> upload_attachment(const Context& ctx, const Json& req);

}  // namespace mobile::commands
