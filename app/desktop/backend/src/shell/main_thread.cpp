#include "tamsu/desktop/shell/main_thread.hpp"

#include <memory>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tamsu::desktop::shell::detail {

namespace {

// Shared by every copy of the posted job: runs the step once, and resumes
// the waiting task when the step ran or when the last copy goes unrun.
template <class Handler>
class MainStep {
 public:
  MainStep(Handler handler, std::function<void()> step) : handler_(std::move(handler)), step_(std::move(step)) {}
  ~MainStep() { complete(false); }

  void run() {
    if (done_) return;
    step_();
    complete(true);
  }

 private:
  void complete(bool ran) {
    if (done_) return;
    done_ = true;
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), ran]() mutable { handler(ran); });
  }

  Handler handler_;
  std::function<void()> step_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<bool> run_on_main_erased(MainThread& main, std::function<void()> step) {
  auto initiate = [&main, step = std::move(step)](auto handler) mutable {
    using Step = MainStep<decltype(handler)>;
    auto shared = std::make_shared<Step>(std::move(handler), std::move(step));
    main.post([shared]() { shared->run(); });
  };
  const bool ran = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                                             asio::use_awaitable);
  co_return ran;
}

}  // namespace tamsu::desktop::shell::detail
