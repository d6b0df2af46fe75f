// The persona routes in process, where a test can hold the persona lock and
// fill the fast development store: an oversized ageing is refused without
// waiting for the persona, readers never wait for it, a change frees its
// thread while it waits and is answered once its view is published, and the
// development views count the store.
#include "handlers/persona.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <future>
#include <latch>
#include <thread>

#include "../../brain_core/tests/test_support.hpp"
#include "app_manager.hpp"
#include "auth/auth_layer.hpp"
#include "ingest/fast_dev_store.hpp"
#include "mind_service.hpp"
#include "persona/brain_controller.hpp"
#include "security/token_manager.hpp"
#include "service_wait.hpp"

namespace velmorinth_service::handlers {
namespace {

using brain_core::TempDir;

class PersonaHandlers : public ::testing::Test {
 protected:
  // Wires up just enough state for the persona routes, with no server process. The state is filled
  // before the routes receive it, and the routes are added before the router is compiled.
  PersonaHandlers() {
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir_.path() / "auth_tokens.db";
    o.last_use_write_delay = std::chrono::milliseconds(0);
    auto state = std::make_shared<AppState>();
    state->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
    state->rate_limits = std::make_shared<RateWindows>();
    brain_core::PersonaServices services;
    services.clock = clock_;
    services.records = &records_;
    // Simple mode: no database, no emotion engine.
    state->brain = brain_core::make_brain_handle(brain_core::brain_controller_with(
        std::string(brain_core::kPersonaName), true, brain_core::default_config_in(dir_.path()), services));
    state->app_manager = app_manager_new();
    // Shares the brain and application handles held by the state, so a snapshot taken through
    // state_->mind shows what a request changed.
    state->mind = std::make_shared<MindService>(MindService{state->brain, state->app_manager});
    state->started_at = std::chrono::steady_clock::now();
    state_ = state;
    add_persona_routes(router_, state_);
    router_.compile();
    // The lambda hands out the address of the held owner, hence two dereferences to reach the
    // manager. The reference is used only inside this constructor, before any request runs.
    const auto& m = **state_->token_manager->read([](const auto& p) { return &p; });
    // The token is for an empty user and holds only the read capability, yet the tests below
    // expect ageing and experience requests made with it to succeed.
    bearer_ = "Bearer " + brain_core::encode_bearer(m.issue_token("", {"read"}, 900), m.signing_key());
  }

  // Returns only when the response is there, so a test that holds the persona must call it from
  // another thread or risk blocking itself.
  http::Response send(http::Method method, std::string target) const {
    return router_.handle(http::Request(method, std::move(target), {{"Authorization", bearer_}}));
  }

  // Members are destroyed in reverse order, so the directory, clock and records outlive the state
  // and router that use them. The records in particular are passed to the persona by plain
  // pointer.
  TempDir dir_;
  std::shared_ptr<brain_core::ManualClock> clock_ = std::make_shared<brain_core::ManualClock>();
  brain_core::PersonaRecords records_{clock_};
  AppStateHandle state_;
  http::Router router_;
  std::string bearer_;
};

TEST_F(PersonaHandlers, AnOversizedAgeingIsRefusedWhileThePersonaIsBusy) {
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    // The callback runs with exclusive access and blocks inside it, so the persona stays locked
    // until the promise is set.
    state_->brain->write([&](brain_core::BrainController&) {
      held.count_down();
      released.wait();
    });
  });
  // Without this wait the request could run before the lock is taken, and the test would pass
  // without proving anything.
  held.wait();
  // The refusal comes while the persona is held exclusively: it never waits
  // for the lock. (Were it to wait, the answer would come only after release.)
  auto refused = std::async(std::launch::async, [&] { return send(http::Method::Post, "/brain/age/4294967295"); });
  // The outcome is stored and asserted only after the release and the join. An assertion that
  // returned earlier would destroy a joinable thread, which ends the process.
  const bool answered = refused.wait_for(velmorinth_service::testing::kServiceWait) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered);
  const http::Response r = refused.get();
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.body(), R"({"error_code":"UNKNOWN","message":"days must be at most 36500"})");
  EXPECT_EQ(mind_status_snapshot(*state_->mind).age_days, 0u);

  // Once free, the persona ages as asked.
  EXPECT_EQ(send(http::Method::Post, "/brain/age/36500").status(), 200);
  // The limit itself is allowed: 0 + 36500 days.
  EXPECT_EQ(mind_status_snapshot(*state_->mind).age_days, 36500u);
}

TEST_F(PersonaHandlers, AnExperienceIsRecordedUnderThePersonIdWithThePersonName) {
  // Registered directly with the manager, so that the request carries a known id whose interaction
  // count can be checked at the end.
  const std::string app = state_->app_manager->register_app("chat", "companion").value();
  http::Request req(http::Method::Post, "/brain/experience",
                    {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                    R"({"app_id":")" + app + R"(","content":"a good day","person_id":"u1","person_name":"Ann"})");
  const http::Response r = router_.handle(std::move(req));
  ASSERT_EQ(r.status(), 200) << r.body();
  // Only the start is compared, because the persona's own reply text follows it.
  EXPECT_TRUE(r.body().starts_with(R"({"success":true,"message":"Experience processed","brain_response":")")) << r.body();
  state_->brain->read([](const brain_core::BrainController& brain) {
    ASSERT_EQ(brain.relationships.people.count("u1"), 1u);
    EXPECT_EQ(brain.relationships.people.at("u1").name, "Ann");
    EXPECT_EQ(brain.relationships.people.count("Ann"), 0u);
    EXPECT_EQ(brain.messages_processed, 1u);
    EXPECT_EQ(brain.emotional_state.mood, "happy");  // "good", in simple mode
  });
  EXPECT_EQ(state_->app_manager->list_apps().at(0).interaction_count, 1u);
}

// Holds the persona exclusively on a thread of its own until released.
class PersonaHold {
 public:
  // Returns only once the lock is held, so code after the construction can rely on a busy persona.
  explicit PersonaHold(brain_core::SharedBrain& brain)
      : holder_([this, &brain] {
          brain.write([&](brain_core::BrainController&) {
            held_.count_down();
            released_.wait();
          });
        }) {
    held_.wait();
  }
  // The release must come before the join, since the thread ends only after released_ is ready.
  ~PersonaHold() {
    release();
    holder_.join();
  }
  // May be called early by a test and again by the destructor. The flag guards the second call,
  // because setting a promise twice throws. It is a plain bool, so only the owning thread should
  // call this.
  void release() {
    if (!released_set_) release_.set_value();
    released_set_ = true;
  }

 private:
  std::latch held_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_set_ = false;
  // Must stay the last member: the thread starts during construction and at once uses held_ and
  // released_, which have to exist by then.
  std::thread holder_;
};

TEST_F(PersonaHandlers, ReadersNeverWaitForThePersona) {
  // Moves the age away from its initial 0, so that the status read under the lock must show a
  // published change and not just a default.
  ASSERT_EQ(send(http::Method::Post, "/brain/age/40").status(), 200);
  PersonaHold hold(*state_->brain);
  for (const char* path : {"/brain/status", "/brain/emotion"}) {
    SCOPED_TRACE(path);
    auto read = std::async(std::launch::async, [&] { return send(http::Method::Get, path); });
    const bool in_time = read.wait_for(velmorinth_service::testing::kServiceWait) == std::future_status::ready;
    // If the assertion below returns, read is destroyed before hold, and the destructor of a
    // std::async future waits for its task. Without a release here that wait would never end.
    if (!in_time) hold.release();  // so that the reader can end
    ASSERT_TRUE(in_time);
    const http::Response r = read.get();
    EXPECT_EQ(r.status(), 200);
    if (std::string_view(path) == "/brain/status") {
      EXPECT_NE(r.body().find(R"("age_days":40,)"), std::string::npos) << r.body();
    } else {
      EXPECT_NE(r.body().find(R"("mood":"curious")"), std::string::npos) << r.body();
    }
  }
}

// Records the persona's published view at the moment a reply is sent.
class ViewAtReply final : public http::ReplySink {
 public:
  explicit ViewAtReply(const brain_core::SharedBrain& brain) : brain_(brain) {}
  // Copies the view on the thread that delivers the reply, before the test can see the answer. A
  // view read later by the test could hide a reply sent too early. A second reply would throw, as
  // the promise takes one value.
  void complete(http::Response response) override {
    promise_.set_value({std::move(response), *brain_.view()});
  }
  std::future<std::pair<http::Response, brain_core::PersonaView>> future() { return promise_.get_future(); }

 private:
  const brain_core::SharedBrain& brain_;
  std::promise<std::pair<http::Response, brain_core::PersonaView>> promise_;
};

TEST_F(PersonaHandlers, AChangeFreesItsThreadAndIsAnsweredOnceItsViewIsPublished) {
  struct Case {
    std::string target;
    std::string body;
    // Tells the two changes apart: true for the message, which raises the message total, false for
    // the ageing, which adds 3 days.
    bool reads_body;
  };
  const Case cases[] = {
      {"/brain/experience", R"({"app_id":"a","content":"a good day","person_id":"u1","person_name":"Ann"})", true},
      {"/brain/age/3", "", false},
  };
  // The cases share one persona, so the totals carry over: 1 message and 0 days after the first
  // case, 1 message and 3 days after the second.
  uint32_t messages = 0;
  uint32_t age = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    PersonaHold hold(*state_->brain);
    http::Request req(http::Method::Post, c.target,
                      {{"Authorization", bearer_}, {"Content-Type", "application/json"}}, c.body);
    // Matching, parameters, layers and handler are run by hand here, in that order, so that the
    // test can pass its own reply sink and see when the handler returns apart from when the answer
    // comes.
    http::RouteMatch m = router_.match(req.method(), req.path());
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found);
    // The ageing target carries its number of days in the path, so the parameters must be set
    // before the handler runs.
    req.set_params(std::move(m.params));
    // A value here would be a response from a layer that stopped the request, such as a refused
    // token; the handler may run only without one.
    ASSERT_FALSE(http::run_route_layers(*m.route, req).has_value());
    auto sink = std::make_shared<ViewAtReply>(*state_->brain);
    auto answer = sink->future();
    // The handler returns while the persona is still held: its thread is
    // not parked on the persona lock.
    auto handled = std::async(std::launch::async, [&] { m.route->handler(req, http::Responder(sink)); });
    const bool returned = handled.wait_for(velmorinth_service::testing::kServiceWait) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (returned) {
      // A zero wait merely polls: with the persona still held, the change cannot have been made,
      // so no answer may exist yet. The check makes sense only if the handler has returned.
      EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    // Has to precede answer.get(), which would otherwise wait for a change that cannot start.
    hold.release();
    auto [reply, view] = answer.get();
    EXPECT_EQ(reply.status(), 200) << reply.body();
    if (c.reads_body) ++messages; else age += 3;
    // The reply went out after the change's view was published.
    EXPECT_EQ(view.messages_processed, messages);
    EXPECT_EQ(view.age_days, age);
  }
}

// Sets the switch for one scope, and clears it even when an assertion leaves the test early. The
// environment belongs to the whole process, and the destructor removes the variable instead of
// restoring an earlier value.
class FastDevSwitch {
 public:
  FastDevSwitch() { ::setenv("VELMORINTH_FAST_DEV", "1", 1); }
  ~FastDevSwitch() { ::unsetenv("VELMORINTH_FAST_DEV"); }
};

TEST_F(PersonaHandlers, DevelopmentViewsCountTheDevelopmentStore) {
  FastDevSwitch on;
  auto add = [](std::optional<std::string> user) {
    FastDevRecord r;
    r.id = brain_core::MemoryId::random_v4();
    r.content = "x";
    r.user_id = std::move(user);
    fast_dev_store().with([&](FastDevData& d) { d.append(std::move(r)); });
  };
  // The development store is the process's own: a user of this run alone,
  // so that a repeated run counts only its own records.
  const std::string user = "persona-dev-" + brain_core::MemoryId::random_v4().to_string();
  std::string upper = user;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add(user);
  add(user);
  add(upper);
  add(std::nullopt);
  // Taken after the four additions. The store may already hold records from elsewhere in the
  // process, so the views without a user are compared with this total and not with 4.
  const size_t total = fast_dev_store().with([](const FastDevData& d) { return d.count(); });

  // Of the four records only two match: the upper-case name is another user, and the record
  // without a user belongs to nobody.
  EXPECT_EQ(send(http::Method::Get, "/brain/emotion/" + user).body(),
            R"({"arousal":0.0,"dominance":0.5,"memory_count":2,"primary_emotion":"None","valence":0.0})");
  EXPECT_EQ(send(http::Method::Get, "/brain/emotion").body(),
            R"({"arousal":0.0,"dominance":0.5,"memory_count":)" + std::to_string(total) +
                R"(,"primary_emotion":"None","valence":0.0})");
  const std::string status = send(http::Method::Get, "/brain/status").body();
  const std::string n = std::to_string(total);
  EXPECT_NE(status.find(R"("hot_buffer":)" + n + ","), std::string::npos) << status;
  // With the development store on, the same total stands for both the hot buffer and the first
  // level, while the second level stays 0.
  EXPECT_NE(status.find(R"("l1_count":)" + n + R"(,"l2_count":0,)"), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(R"("wal_bytes":0})")) << status;
}

}  // namespace
}  // namespace velmorinth_service::handlers
