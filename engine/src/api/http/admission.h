// The rules by which the HTTP server shares what it has among its open connections: which
// connection is closed to make a place for a new one, which live sessions may open, which flow of
// bytes (a request body arriving, an answer waiting for its reader) holds the budget of bytes in
// flight and which is cut to make room, and the answers that tell a refused client why. The
// connection side (http_server.cpp) reads and writes; these rules decide. Event loop only.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/http/http_server.h"
#include "api/http/http_types.h"
#include "common/byte_budget.h"

namespace mnera {

// What an open connection is, for the bound that counts it.
enum class ConnectionRole {
  http,          // counted against max_connections
  live_session,  // a live-event session: counted against max_live_sessions
};

// Bytes moving between a client and the budget of bytes in flight: a request body counted as it
// arrives, or an answer held until its client has read it. When the budget is short, the budget's
// rule picks the flow to cut (of the client most beyond its fair share, the flow holding most);
// how fast a flow moves its bytes now (over about the last two seconds) only breaks ties.
struct Flow {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration BUCKET = std::chrono::seconds(1);

  Clock::time_point since{};
  Clock::time_point last_moved{};  // when bytes last moved (or the flow began)
  std::uint64_t bytes = 0;         // moved so far
  std::function<void()> cut;       // set while the flow may be cut

  void start(std::function<void()> cut_action);
  void moved(std::size_t n);
  // Bytes a second over the last two buckets, or since the flow began when that is shorter.
  double rate(Clock::time_point now) const;

 private:
  Clock::time_point bucket_start_{};
  std::uint64_t current_ = 0;   // moved since bucket_start_
  std::uint64_t previous_ = 0;  // moved in the bucket before
};

// Clears a flow's cut action when the flow ends.
struct FlowEnd {
  Flow& flow;
  ~FlowEnd() { flow.cut = nullptr; }
};

// How stop() and the connection bounds reach one open connection.
struct ConnectionControl {
  std::function<void()> stop;         // finish politely
  std::function<void()> force_close;  // tear down now
  ConnectionRole role = ConnectionRole::http;
  // Whom the connection's current request (or live session) is for (client_of).
  std::string client;
  // For a live session: when it opened, and whether it has been closed to make room.
  std::chrono::steady_clock::time_point session_since{};
  bool evicted = false;
  // Set from the moment a request head has arrived until its answer is written, and for the
  // whole life of a WebSocket session; connections that are not busy may be closed to make room.
  bool busy = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  // Set while the request body is being read (busy is set too): when no idle connection is left,
  // the one that has been sending its body longest may be closed to make room.
  bool reading_body = false;
  std::chrono::steady_clock::time_point body_since{};
  // A bulk body being read (cut off with 408), and a large answer being written (cut by closing
  // the connection).
  Flow body_flow;
  Flow answer_flow;
};

class Admission {
 public:
  explicit Admission(const ServerOptions& options);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The open connections, each listed while it is alive.
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;

  // The part of the budget that answers not yet read may take together (null without a budget).
  const std::shared_ptr<ByteBudget>& answer_budget() const { return answer_budget_; }

  // Makes room for a new connection: closes the one that has waited longest without a request
  // in progress, else the one that has been sending its request body longest (clients that
  // trickle bodies must not hold every place), else the one whose answer has waited longest for
  // its reader. False when every connection has a request whose handler is running or whose
  // answer is being made.
  bool close_one_for_room();
  std::size_t count(ConnectionRole role) const;
  // Lists the `which` flow of `control`, holding `share` of `budget`, with the budget's rule while
  // the returned holding lives; it may be cut while the flow's cut action is set.
  static ByteBudget::Holding list_flow(ByteBudget& budget, ConnectionControl& control, Flow ConnectionControl::*which,
                                       const ByteBudget::Share& share);
  // Takes `bytes` that the body of `asking` (listed as `holding`) has brought into `share`, making
  // room by the budget's rule. False when the body is the one to give way.
  bool take_for_body(const ConnectionControl& asking, const ByteBudget::Holding& holding, ByteBudget::Share& share,
                     std::uint64_t bytes);
  // A live session for `client` may open (perhaps once another is closed for it).
  bool may_open_live_session(const std::string& client) const;
  // Makes a place for a live session of `client`: none needed below max_live_sessions; at the
  // bound, when the client holds fewer than its share (the bound divided among the clients with
  // sessions, itself included), the oldest session of the client holding most is closed. False
  // when the client is to be refused.
  bool make_place_for_live_session(const std::string& client);
  // Holds `bytes` of an answer for `client` in `share` (of the whole budget) and `answers_share`
  // (of the answers' part) until its client has read it: when either is short, room is made by the
  // budget's rule, whatever holds it (bodies as well as answers). False when no room can be made:
  // the answer is then not sent.
  bool hold_answer(const std::string& client, ByteBudget::Share& share, ByteBudget::Share& answers_share,
                   std::uint64_t bytes);

 private:
  const ServerOptions& options_;
  const std::shared_ptr<ByteBudget> answer_budget_;
};

// The answer to a body cut off for its pace.
Response body_too_slow(const ServerOptions& options);
// The answer to a bulk body cut off to make room for others.
Response body_cut_for_room(const ServerOptions& options, const ConnectionControl& control);
// The answer to a body larger than the budget of bytes in flight ever holds for one body.
Response larger_than_budget();
// The answer to a body that the budget of bytes in flight cannot take now.
Response busy_response();
// The answer to a handshake while every live session is taken: sessions whose clients answer
// their pings keep their places, so the newcomer tries again later.
Response too_many_live_sessions();

}  // namespace mnera
