// The configuration fetch of one client from the cloud service: a guard per client, the walk
// over the endpoints one after another, and the merge of an accepted reply into the record,
// followed by a save. Network waits hold no thread: each step runs when the probe engine
// hands it the answer, and the save is queued with the stores.
#include "vantad/detect/config_fetch.h"

#include <fmt/format.h>

#include <memory>

#include "vantad/base/log.h"
#include "vantad/detect/detect_metrics.h"

void TConfigFetch::Fetch(int64_t clienteid, Done done) {
  const int64_t idx = records_.Index(clienteid);
  bool running = true;
  if (!records_.With(idx, [&](VantaConnectionInfoType& r) {
        running = r.Detector.GetInfoFromWebServerRunning;
        r.Detector.GetInfoFromWebServerRunning = true;
      })) {
    done();
    return;
  }
  if (running) {
    vlog::Logf("GetInfoFromServer do cliente {} ja esta rodando", clienteid);
    done();
    return;
  }
  vlog::Logf("GetInfoFromServer do cliente {} requisitando", clienteid);
  FetchAndMerge(clienteid, [this, idx, clienteid, done = std::move(done)] {
    vlog::Logf("GetInfoFromServer do cliente {} fim da requisicao", clienteid);
    records_.With(
        idx, [](VantaConnectionInfoType& r) { r.Detector.GetInfoFromWebServerRunning = false; });
    done();
  });
}

void TConfigFetch::FetchAndMerge(int64_t clienteid, Done done) {
  vlog::Logf("Get_Connection_Info_From_Server_02 clienteid: {}", clienteid);
  WalkEndpoints(clienteid, [this, clienteid, done = std::move(done)](TCloudReply reply) {
    if (!ReplyIsFor(reply, clienteid)) {
      vlog::Logf("Resposta invalida: clienteid: {}", clienteid);
      done();
      return;
    }
    const qor::TTime now = clock_.WallTime();
    VantaClientConnectionInfoType accepted = AcceptedConfiguration(reply, now);
    vlog::Logf("Info cliente atualizada: {}", clienteid);
    std::vector<std::string> lines;
    const bool merged = records_.With(records_.Index(clienteid), [&](VantaConnectionInfoType& rec) {
      MergeAcceptedConfiguration(rec, std::move(accepted), now, me_.Get()->DevId,
                                 settings_.nuvem_database, lines);
    });
    for (const auto& line : lines) vlog::Line(line);
    // The stores may block: the save is queued with them, and the refresh goes on.
    if (merged) store_.Save(clienteid);
    done();
  });
}

void TConfigFetch::WalkEndpoints(int64_t clienteid, ReplyDone done, size_t from) {
  if (from >= settings_.cloud_config_endpoints.size()) {
    done(TCloudReply{});
    return;
  }
  AskEndpoint(settings_.cloud_config_endpoints[from], clienteid,
              [this, clienteid, from, done = std::move(done)](TCloudReply reply) mutable {
                if (ReplyIsFor(reply, clienteid)) {
                  done(std::move(reply));
                  return;
                }
                WalkEndpoints(clienteid, std::move(done), from + 1);
              });
}

void TConfigFetch::AskEndpoint(const std::string& base, int64_t clienteid, ReplyDone done) {
  probe::Request req;
  req.url = fmt::format("{}/zeb/system/GetServerConfig.QORT?clienteid={}", base, clienteid);
  req.limit = settings_.cloud_config_timeout;
  req.verify_tls = true;  // the cloud service is a named host that hands out configuration
  req.max_body = settings_.max_reply_bytes;
  engine_.Fetch(std::move(req), [this, base, clienteid, done = std::move(done)](probe::Result r) {
    if (!r.ok) {
      vlog::Logf("clienteid: {} Erro: {}", clienteid, vlog::Outside(r.error));
      const raceacct::TProbeNote failed = raceacct::FailedRequest(r);
      dmetrics::CountFetchFailure(failed);
      accounts_.RefreshEndpoint(clienteid, base, failed.detail, false, false);
      done(TCloudReply{});
      return;
    }
    TCloudReply reply = ParseCloudReply(r.body);
    const bool accepted = ReplyIsFor(reply, clienteid);
    if (!accepted)
      dmetrics::CountFetchFailure({}, r.body.empty() ? dmetrics::FetchAnswer::kEmpty
                                      : reply.has_id ? dmetrics::FetchAnswer::kOtherClient
                                                     : dmetrics::FetchAnswer::kNoConfiguration);
    accounts_.RefreshEndpoint(
        clienteid, base,
        accepted ? std::string()
                 : fmt::format("HTTP {}: {}", r.status,
                               r.body.empty() ? "empty reply"
                               : reply.has_id ? "the reply is for client " +
                                                    std::to_string(reply.rec.Cliente->Id)
                                              : "no configuration in the reply"),
        true, accepted);
    done(std::move(reply));
  });
}
