// The encoded reply of the device routes, made once per change of anything it carries (the
// list, the scanners' running flags, the agent's identity) and handed to the I/O threads as
// shared bytes: with a thousand devices listed, copying and encoding the list per request
// cost several times what serving the same bytes does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qorlibs/published.h"
#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/http/reply_body.h"
#include "vantad/scan/devscan.h"

class TDeviceReplies {
 public:
  using Bytes = std::shared_ptr<const vhttp::FileBytes>;

  // `me` and `host` belong to the agent and live for the process.
  TDeviceReplies(QORDevScan& scan, const qor::TPublished<TQORLicense>& me,
                 const qor::TPublished<TQORDeviceScanHost>& host)
      : scan_(scan), me_(me), host_(host) {}

  // The reply body (JSON and its newline). `with_running` copies the scanners' running flags
  // into it (the list's route); without, they are all false (the refresh route). Null when the
  // reply cannot be encoded.
  Bytes Reply(bool with_running);

 private:
  struct Key {
    uint64_t generation = 0;
    unsigned flags = 0;
    int64_t clienteid = 0, devid = 0;
    std::string gid;
    // The host description encoded: a new one (published after a change of the identity) is
    // a new reply. Compared by address.
    std::shared_ptr<const TQORDeviceScanHost> host;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    Bytes bytes;
  };

  QORDevScan& scan_;
  const qor::TPublished<TQORLicense>& me_;
  const qor::TPublished<TQORDeviceScanHost>& host_;
  std::mutex mu_;     // one encode at a time; readers of a current entry only copy a reference
  Entry entries_[2];  // without and with the running flags
};
