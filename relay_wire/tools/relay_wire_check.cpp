// relay-wire-check FILE: reads one relay message from FILE (or "-" for standard input)
// and prints the event kind it decodes to, or the exact error the client reports.
// Exit status: 0 accepted, 1 refused, 2 the file could not be read.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "relay_wire/event.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay-wire-check FILE   (- reads standard input)\n");
    return 2;
  }
  std::string text;
  std::string path = argv[1];
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto msg = qm::relay::parse_relay_wire_message(text);
  if (!msg) {
    std::printf("error: %s\n", msg.error().text().c_str());
    return 1;
  }
  std::string tag(qm::relay::payload_tag(msg->message));
  auto event = qm::relay::decode_relay_payload(std::move(msg->message));
  if (!event) {
    std::printf("error: %s\n", event.error().text().c_str());
    return 1;
  }
  std::printf("%s (%s)\n", qm::relay::event_kind(*event).c_str(), tag.c_str());
  return 0;
}
