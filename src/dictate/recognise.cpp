// The recognition task of one dictation on the runtime's own context.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "dictate/recognise.hpp"

namespace dictate {

Recognise recognition(boost::asio::io_context& io) { return recognition(io, stream::Setup{}); }

Recognise recognition(boost::asio::io_context& io, stream::Setup setup) {
  return [&io, setup](stream::Ticket ticket, std::string language, Instant pressed, stream::FeedReceiver feed,
               std::function<void(std::string)> on_words, std::function<void(stream::Result)> done) {
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        stream::run(std::move(on_words), std::move(ticket), std::move(language), pressed, std::move(feed), setup),
        [done = std::move(done)](std::exception_ptr e, stream::Result r) {
          // The exception's text may quote the key; the task still reports.
          if (e) r = std::unexpected(stream::Failed{"engine", "the recognition run stopped unexpectedly"});
          done(std::move(r));
        });
  };
}

}  // namespace dictate
