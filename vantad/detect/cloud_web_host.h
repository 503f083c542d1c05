// The cloud web-server race's winner: the suite's cloud web-server hosts serve every cloud
// client alike, so the first race's winner is kept for every later cloud client of the same
// table instead of racing again. One per connection table (the agent's lives as long as it).
#pragma once

#include <mutex>
#include <string>

class TCloudWebHost {
 public:
  // True when the caller is to run the race (and then must call Settle). False when the host
  // is known already or another race for it is in progress: `host` is then the kept host,
  // empty while nothing has won yet.
  bool Claim(std::string& host) {
    std::lock_guard<std::mutex> g(mu_);
    if (busy_ || !host_.empty()) {
      host = host_;
      return false;
    }
    busy_ = true;
    return true;
  }
  // The race's winner (empty: none passed), ending the claim.
  void Settle(std::string host) {
    std::lock_guard<std::mutex> g(mu_);
    host_ = std::move(host);
    busy_ = false;
  }

 private:
  std::mutex mu_;
  std::string host_;
  bool busy_ = false;
};
