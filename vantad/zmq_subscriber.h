// The event-bus test subscriber: a ZeroMQ SUB socket on the suite's publisher (the
// `zmq_endpoint` setting), every topic, each event written to the log. A diagnostic started
// only by a host program (Zmq_start); it touches nothing else of the agent.
#pragma once

#include <string>

// Runs _zmq_teste1 again and again for ever; a message of fewer than two frames ends it with
// "Recovered in f ..." on standard output. Blocks: run it on a thread of its own.
void zmq_teste1(const std::string& endpoint);
// One connection's lifetime: dial, subscribe, receive until a receive error.
void _zmq_teste1(const std::string& endpoint);
