// Two kep-relay programs on one PostgreSQL database while webhooks arrive and machines poll:
// one instance killed with SIGKILL, or the database restarted, in the middle of it. Whatever
// happens, every webhook the relay acknowledged becomes one event, delivered exactly once to
// one machine, and the machines that lost their instance carry on at the other from their
// cursors.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "child.h"
#include "kep/base/fs.h"
#include "pg_cluster.h"
#include "pg_database.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"
#include "world.h"

namespace kep::relayd::testing {

extern const char* const kRelayProgram;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMachines = 200;
constexpr int kPerSecond = 100;  // webhooks, across both instances
constexpr auto kSending = seconds(6);

// One machine's side: its held polls, on its instance until that one is gone.
struct Poller {
  std::string token;
  int at = 0;  // which instance it polls
  long long cursor = 0;
  std::vector<std::pair<long long, std::string>> got;  // event id, issue
  int switched = 0;
};

class PgUnderLoad : public RelayWorld {
 protected:
  void SetUp() override {
    RelayWorld::SetUp();
    cfg_.poll_hold = milliseconds(50);
    onPostgres(&cluster_);
    if (IsSkipped() || HasFatalFailure()) return;
    // The app installed, and the machines of acme/app (team VEL) signed in and introduced,
    // through an instance in this process; then only the two programs serve.
    install(bob());
    pollers_.resize(kMachines);
    pollers_[0].token = signIn(bob());
    auto ms = relay_->service().store().machines(0, false);
    ASSERT_TRUE(ms && ms->size() == 1);
    const store::Id org = ms->at(0).machine.org_id, person = ms->at(0).machine.person_id;
    for (int i = 1; i < kMachines; ++i) {
      pollers_[i].token = crypto::sha256Hex("load-machine-" + std::to_string(i));
      ASSERT_TRUE(relay_->service().store().createMachine(org, person, crypto::sha256Hex(pollers_[i].token), service::nowMillis()));
    }
    for (int i = 0; i < kMachines; ++i) {
      hello(pollers_[i].token, "acme/app", "box-" + std::to_string(i), "VEL");
      pollers_[i].at = i % 2;
    }
    for (int n = 1; n <= hooks(); ++n) {
      const std::string id = std::to_string(n);
      linear_->addIssue("i-" + id, "VEL-" + id, "VEL");
    }
    stop();
    for (int i = 0; i < 2; ++i) spawn(i);
  }
  void TearDown() override {
    for (auto& c : instances_) c.reset();
    RelayWorld::TearDown();
  }

  static int hooks() { return static_cast<int>(kPerSecond * kSending / seconds(1)); }

  void spawn(int i) {
    const std::string name = i == 0 ? "a" : "b";
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = freePort();
      const std::string url = "http://127.0.0.1:" + std::to_string(port);
      instances_[i] = std::make_unique<Child>();
      instances_[i]->start(kRelayProgram, {"serve"},
                           environment({"KEP_RELAY_PUBLIC_URL=" + url, "KEP_RELAY_LISTEN=127.0.0.1:" + std::to_string(port),
                                        "KEP_RELAY_DATA_DIR=" + (*dir_ / name), "KEP_RELAY_DATABASE=" + cfg_.postgres_url,
                                        "KEP_RELAY_SECRET_KEY_FILE=" + cfg_.secret_key_file,
                                        "LINEAR_CLIENT_ID=" + std::string(FakeLinear::kClientId),
                                        "LINEAR_CLIENT_SECRET=" + std::string(FakeLinear::kClientSecret),
                                        "LINEAR_WEBHOOK_SECRET=" + cfg_.linear_webhook_secret,
                                        "KEP_RELAY_LINEAR_URL=" + linear_->url(), "KEP_RELAY_LINEAR_API_URL=" + linear_->url(),
                                        "KEP_RELAY_POLL_HOLD=2s"}),
                           dir_->path(), *dir_ / (name + ".log"));
      if (!instances_[i]->waitLine("kep-relay listening on").empty()) {
        urls_[i] = url;
        return;
      }
    }
    FAIL() << "instance " << name << " did not start: " << kep::fs::readFile(*dir_ / (name + ".log")).value_or("");
  }

  // Every machine polls until `done`; a machine whose instance does not answer at all goes to
  // the other one with the cursor it has.
  void startPolling() {
    for (auto& p : pollers_) {
      threads_.emplace_back([this, &p] {
        for (int round = 0; round < 2000 && !done_; ++round) {
          httplib::Client cli(urls_[p.at]);
          cli.set_connection_timeout(2);
          cli.set_read_timeout(10);
          auto res = cli.Get("/v1/events?after=" + std::to_string(p.cursor), {{"Authorization", "Bearer " + p.token}});
          if (!res) {
            p.at = 1 - p.at;
            ++p.switched;
            std::this_thread::sleep_for(milliseconds(50));
            continue;
          }
          if (res->status != 200) {  // 503 while the database is away
            std::this_thread::sleep_for(milliseconds(100));
            continue;
          }
          auto body = json::parse(res->body, nullptr, false);
          if (!body.is_object() || !body.contains("events")) continue;
          for (const auto& e : body["events"]) {
            const long long id = e.value("id", 0LL);
            std::lock_guard lock(mu_);
            p.got.emplace_back(id, e.value("issue", ""));
            p.cursor = std::max(p.cursor, id);
          }
        }
      });
    }
  }

  // One signed delivery of session n, to instance i: its status (0: no answer at all).
  int deliver(int i, int n) {
    const std::string id = std::to_string(n);
    std::string body;
    {
      std::lock_guard lock(mu_);
      auto& b = bodies_[n];
      // A retry is the same delivery: the same body and signature.
      if (b.empty()) b = sessionCreated("s-" + id, "i-" + id, "VEL-" + id, "VEL").dump();
      body = b;
    }
    httplib::Client cli(urls_[i]);
    cli.set_connection_timeout(2);
    cli.set_read_timeout(10);
    httplib::Headers h{{"Linear-Signature", crypto::hmacSha256Hex(cfg_.linear_webhook_secret, body)},
                       {"Linear-Event", "AgentSessionEvent"},
                       {"Linear-Delivery", "d-" + id}};
    auto res = cli.Post("/webhooks/linear", h, body, "application/json");
    return res ? res->status : 0;
  }

  // Sends every webhook at kPerSecond, half to each instance, calling `midway` once half are
  // sent; then sends what was not acknowledged again (as Linear retries) to `retry_to` until
  // each is, or a minute has passed. The sessions acknowledged.
  std::set<int> sendAll(const std::function<void()>& midway, int retry_to) {
    std::set<int> acked, missed;
    std::mutex m;
    auto sender = [&](int i) {
      const auto start = Clock::now();
      for (int n = 1 + i, k = 0; n <= hooks(); n += 2, ++k) {
        std::this_thread::sleep_until(start + k * (2 * seconds(1) / kPerSecond));
        const int status = deliver(i, n);
        std::lock_guard lock(m);
        (status == 200 ? acked : missed).insert(n);
        if (status != 200) statuses_.insert(status);
      }
    };
    std::thread a(sender, 0), b(sender, 1);
    std::this_thread::sleep_for(kSending / 2);
    midway();
    a.join();
    b.join();
    const auto until = Clock::now() + seconds(60);
    while (!missed.empty() && Clock::now() < until) {
      for (auto it = missed.begin(); it != missed.end();) {
        if (deliver(retry_to, *it) == 200) {
          acked.insert(*it);
          it = missed.erase(it);
        } else {
          ++it;
        }
      }
      if (!missed.empty()) std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_TRUE(missed.empty()) << missed.size() << " webhooks were never acknowledged";
    return acked;
  }

  // Waits (bounded) until every acknowledged session reached a machine, stops the machines and
  // checks each went to exactly one machine exactly once.
  void expectEachOnceExactly(const std::set<int>& acked) {
    auto received = [&] {
      std::lock_guard lock(mu_);
      std::set<std::string> seen;
      for (const auto& p : pollers_) {
        for (const auto& [id, issue] : p.got) seen.insert(issue);
      }
      return std::all_of(acked.begin(), acked.end(), [&](int n) { return seen.count("VEL-" + std::to_string(n)) > 0; });
    };
    EXPECT_TRUE(waitUntil(received, seconds(60)));
    done_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::map<std::string, int> times;
    for (const auto& p : pollers_) {
      std::set<long long> ids;
      for (const auto& [id, issue] : p.got) {
        EXPECT_TRUE(ids.insert(id).second) << "event " << id << " reached " << p.token.substr(0, 8) << " twice";
        ++times[issue];
      }
    }
    for (int n : acked) EXPECT_EQ(times["VEL-" + std::to_string(n)], 1) << "VEL-" << n;
    EXPECT_EQ(times.size(), acked.size());
  }

  PgCluster* cluster_ = nullptr;
  std::unique_ptr<Child> instances_[2];
  std::string urls_[2];
  std::vector<Poller> pollers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::map<int, std::string> bodies_;
  std::set<int> statuses_;  // what the refused deliveries got
};

TEST_F(PgUnderLoad, KillingOneOfTwoInstancesLosesNothingAcknowledged) {
  startPolling();
  const auto acked = sendAll([&] { ASSERT_TRUE(instances_[0]->kill9()); }, 1);
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(hooks()));
  expectEachOnceExactly(acked);
  // The killed instance's machines went on at the other one.
  const auto moved = std::count_if(pollers_.begin(), pollers_.end(), [](const Poller& p) { return p.switched > 0; });
  EXPECT_GE(moved, kMachines / 2);
  EXPECT_TRUE(statuses_.count(0)) << "some deliveries should have met the killed instance";
}

TEST_F(PgUnderLoad, ADatabaseRestartAnswers503MeanwhileAndLosesNothingAcknowledged) {
  startPolling();
  std::thread outage;
  std::vector<bool> recovered(2, false);
  const auto acked = sendAll(
      [&] {
        cluster_->stop();
        outage = std::thread([&] {
          std::this_thread::sleep_for(seconds(2));
          EXPECT_TRUE(cluster_->start());
          // Both instances answer again within 10 s of the database's return.
          const auto back = Clock::now();
          for (int i = 0; i < 2; ++i) {
            httplib::Client cli(urls_[i]);
            cli.set_read_timeout(5);
            while (!recovered[i] && Clock::now() - back < seconds(10)) {
              auto res = cli.Get("/healthz");
              recovered[i] = res && res->status == 200;
              if (!recovered[i]) std::this_thread::sleep_for(milliseconds(100));
            }
          }
        });
      },
      1);
  outage.join();
  EXPECT_TRUE(recovered[0] && recovered[1]) << "an instance did not recover within 10 s of the database's return";
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(hooks()));
  EXPECT_TRUE(statuses_.count(503)) << "deliveries during the outage are refused with 503";
  expectEachOnceExactly(acked);
}

}  // namespace
}  // namespace kep::relayd::testing
