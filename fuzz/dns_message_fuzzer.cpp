// The fake DNS relay on arbitrary datagrams: the SOCKS5 UDP header, the DNS question and the
// answers built from it, as the relay serves one datagram (its socket is not open, so the answer
// goes nowhere). The parser's own result must lie inside the message, and every answer must
// begin with the message's header and question.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "sdk2/fakedns/dns_message.h"
#include "sdk2/fakedns/fakedns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy so ASan sees any read past the end.
  std::vector<std::uint8_t> datagram(data, data + size);
  namespace f = tunnelcore::fakedns;
  if (auto question = f::ParseQuestion(datagram)) {
    FUZZ_CHECK(question->end <= datagram.size());
    FUZZ_CHECK(question->end >= 12 + question->domain.size());
    const std::span<const std::uint8_t> msg(datagram);
    for (const f::Bytes& answer : {f::buildFakeDNSResponse(msg, f::IPv4{198, 18, 0, 1}),
                                   f::buildResponseNoAAAA(msg), f::buildRefusedResponse(msg)}) {
      FUZZ_CHECK(answer.size() >= question->end);
      FUZZ_CHECK(std::memcmp(answer.data(), datagram.data(), 2) == 0);  // the ID
      FUZZ_CHECK(std::memcmp(answer.data() + 12, datagram.data() + 12, question->end - 12) == 0);
    }
  }
  if (auto header = f::Socks5DnsHeaderLength(datagram)) FUZZ_CHECK(*header <= datagram.size());

  static f::FakeDNSServer* server = new f::FakeDNSServer();
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(5353);
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server->handleUDPRequest(datagram, &client, sizeof client);
  return 0;
}
