/*
 * Routes each page command call by exact name to its body and answers it exactly once. Inline
 * commands run on the caller's thread; Quick commands are posted to the quick pool, and every
 * other command goes to the blocking pool. Run decodes the arguments and calls the body, turning a
 * thrown std::exception into a rejection. Each call is wrapped in an AnswerOnce. A task that is
 * destroyed without running rejects its call as cancelled when its AnswerOnce is destroyed.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "command_table.h"

namespace desktop {
namespace {

// Guarantees the page one answer: a call whose task never ran (the pool stopped) is rejected
// when this is destroyed.
class AnswerOnce {
 public:
  AnswerOnce(std::string_view name, std::unique_ptr<Responder> responder)
      : name_(name), responder_(std::move(responder)) {}
  // A moved-from responder_ is null, so only the instance that still holds the responder can
  // reject it in its destructor.
  AnswerOnce(AnswerOnce&&) = default;
  AnswerOnce& operator=(AnswerOnce&&) = default;
  ~AnswerOnce() {
    if (responder_) responder_->Reject(fmt::format("Command {} was cancelled", name_));
  }

  void Answer(const OrderedResult& result) {
    // The responder is taken out first, so a second Answer returns early and the destructor does
    // not reject as well.
    auto responder = std::move(responder_);
    if (!responder) return;
    if (result) {
      // Texts from the system may hold bytes that are not UTF-8; they must not stop the answer.
      responder->Resolve(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      responder->Reject(result.error());
    }
  }

 private:
  std::string name_;
  std::unique_ptr<Responder> responder_;
};

// Argument decoding errors are returned unchanged. An exception thrown while parsing or in the
// body becomes "Command <name> failed: <what>".
OrderedResult Run(const CommandSpec& spec, const std::string& args_json,
                  const CommandContext& context) {
  try {
    auto args = CommandArgs::Parse(spec.name, args_json);
    if (!args) return std::unexpected(std::move(args.error()));
    return spec.run(*args, context);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Command {} failed: {}", spec.name, error.what()));
  }
}

}  // namespace

// A thread count of zero is raised to one, so each pool can always run work.
Dispatcher::Dispatcher(DispatcherOptions options)
    : options_(std::move(options)),
      blocking_(std::max<std::size_t>(1, options_.blocking_threads)),
      quick_(std::max<std::size_t>(1, options_.quick_threads)) {}

// Both pools are stopped before either is joined, so queued work in both is abandoned while bodies
// that are already running finish.
Dispatcher::~Dispatcher() {
  blocking_.stop();
  quick_.stop();
  blocking_.join();
  quick_.join();
}

void Dispatcher::Dispatch(std::string name, std::string args_json,
                          std::unique_ptr<Responder> responder) {
  const CommandSpec* spec = FindCommand(name);
  if (spec == nullptr) {
    // This rejection happens before any AnswerOnce exists, so it is the only answer for the call.
    responder->Reject("Command " + name + " not found");
    return;
  }
  AnswerOnce answer(spec->name, std::move(responder));
  if (spec->runs == Runs::Inline) {
    // The context is built for each call from options_, which lives as long as the Dispatcher.
    CommandContext context{options_.bodies, options_.app.get(), options_.proxy_state};
    answer.Answer(Run(*spec, args_json, context));
    return;
  }
  // The task captures this and uses options_. The destructor joins both pools before the members
  // are destroyed, so the task never outlives options_.
  auto task = [this, spec, args = std::move(args_json), answer = std::move(answer)]() mutable {
    CommandContext context{options_.bodies, options_.app.get(), options_.proxy_state};
    answer.Answer(Run(*spec, args, context));
  };
  if (spec->runs == Runs::Quick) {
    boost::asio::post(quick_, std::move(task));
  } else {
    boost::asio::post(blocking_, std::move(task));
  }
}

}  // namespace desktop
