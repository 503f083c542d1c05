// The connection table's construction: its pieces wired to one another, the stores' writers
// reading the records, the detection's metrics declared at zero, and the stop that ends the
// writers before the records go.
#include "vantad/detect/connections.h"

#include "vantad/detect/detect_metrics.h"

VantaConnectionsType::VantaConnectionsType(const qor::TPublished<TQORLicense>& me, Post post,
                                           TDetectServices services)
    : store(me),
      me_(me),
      post_(std::move(post)),
      services_(services),
      records_(me),
      fetch_(records_, store, me, settings_, accounts_, *services.engine, *services.clock),
      detection_(records_, store, me, settings_, accounts_, services),
      refreshes_(settings_, post_,
                 [this](int64_t clienteid, int64_t idx) { RunRefresh(clienteid, idx); }),
      lookup_(records_, store, me, settings_, *services.clock, post_,
              [this](int64_t clienteid) { Get_Connection_Info_From_Server(clienteid); }) {
  // The stores' writers read the record when its write has its turn: always the latest copy.
  store.SetRecordSource([this](int64_t clienteid, VantaConnectionInfoType& out) {
    return records_.Copy(records_.Index(clienteid), out);
  });
  dmetrics::Declare(settings_);
}

void VantaConnectionsType::SetDetectSettings(TDetectSettings s) {
  settings_ = std::move(s);
  dmetrics::Declare(settings_);
}

VantaConnectionsType::~VantaConnectionsType() {
  store.Shutdown();  // its writers read the records, which go first
}
