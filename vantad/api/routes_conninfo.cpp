// Connection-info routes: one client's record, the whole table, and the read-only database
// address of the cloud site.
#include <cctype>
#include <optional>
#include <string_view>

#include "qorlibs/strings.h"
#include "vantad/api/routes.h"
#include "vantad/base/tasks.h"
#include "vantad/http/query.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;

long long DecimalOr0(const std::optional<std::string>& s) {
  long long v = 0;
  if (!s || !u_strings::ParseDecimal(*s, v)) return 0;
  return v;
}

void JsonReply(vhttp::Response& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
}

}  // namespace

namespace {

// Builds the reply for a looked-up record. Without diagnostics the record's cached bytes (`kept`
// when the lookup already read them) are handed to the I/O thread as they are; with them (or for a
// record that is missing) a copy is taken under the table lock, stamped with this agent's identity
// and encoded into the body.
void ConInfoReply(TVantad& agent, int64_t clienteid, int64_t idx, std::string debugtext,
                  vhttp::Response& res, TReplyCache::Bytes kept = nullptr) {
  if (debugtext.empty() && idx >= 0) {
    if (auto bytes = kept ? std::move(kept) : agent.VantaConnections.CachedReply(idx)) {
      res.body().Share(std::move(bytes));
      JsonReply(res);
      return;
    }
  }
  VantaConnectionInfoType rec;
  if (idx < 0 || !agent.VantaConnections.CopyRecord(idx, rec)) {
    rec = VantaConnectionInfoType{};
    rec.Cliente.Mutable().Id = clienteid;
  }
  std::string& body = res.body();
  body.clear();
  body.reserve(4096);
  if (!WriteConnectionReply(rec, *agent.License.Get(), std::move(debugtext), body)) {
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    body = "Erro ao codificar o JSON\n";
    return;
  }
  JsonReply(res);
}

}  // namespace

bool wsDevicesConInfo(TVantad& agent, const vhttp::Request& req, vhttp::Response& res,
                      vhttp::Done done) {
  long long clienteid = 0;
  const auto header = req.find("clienteid");
  if (header != req.end()) {
    const std::string_view v(header->value().data(), header->value().size());
    if (!u_strings::ParseDecimal(v, clienteid)) clienteid = 0;
  }
  if (clienteid == 0) clienteid = DecimalOr0(vhttp::QueryParam(req.target(), "clienteid"));
  const long long debug = DecimalOr0(vhttp::QueryParam(req.target(), "debug"));

  // A known client is answered here (its lookup waits at most for another lookup's table
  // work); a client seen for the first time needs a store read and goes to the blocking pool, so
  // the I/O thread never waits on a store.
  std::string debugtext;
  int64_t idx = -1;
  TReplyCache::Bytes kept;
  if (agent.VantaConnections.TryGet_Connection_Info(clienteid, debug, debugtext, idx, &kept)) {
    ConInfoReply(agent, clienteid, idx, std::move(debugtext), res, std::move(kept));
    return true;
  }
  BlockingPool().Post([&agent, &res, clienteid, debug, done = std::move(done)] {
    std::string text;
    const int64_t i = agent.VantaConnections.Get_Connection_Info(clienteid, debug, text);
    ConInfoReply(agent, clienteid, i, std::move(text), res);
    done();
  });
  return false;
}

void wsDevicesConInfos(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  const auto all = agent.VantaConnections.CopyAll();
  std::string& body = res.body();
  body.clear();
  if (all.empty()) {
    body = "null";
  } else if (!qjson::Write(body, all)) {
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    body = "Erro ao codificar o JSON\n";
    return;
  }
  body += '\n';
  JsonReply(res);
}

// The read-only access-database address of the cloud machine this agent runs on; it depends
// only on the agent's own device id, so the request is not read.
void wsNuvem1DbRo(TVantad& agent, const vhttp::Request&, vhttp::Response& res) {
  VantaClientCfgInUseType use;
  agent.VantaConnections.Detect_Connection_Nuvem1_Database(use);
  TNuvemDBReadOnly reply;
  reply.Ip = use.Database_acesso_ip_ro;
  reply.Port = use.Database_acesso_port_ro;
  std::string& body = res.body();
  body.clear();
  qjson::Write(body, reply);
  body += '\n';
  JsonReply(res);
}
