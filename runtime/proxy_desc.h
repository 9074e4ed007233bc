// Network proxy settings inside the initialisation data (element
// proxy_info). Carried for the job; the wrapper itself makes no network
// connections through them.
#ifndef QUARVEL_RUNTIME_PROXY_DESC_H_
#define QUARVEL_RUNTIME_PROXY_DESC_H_

#include <cstdint>

#include "lib/text_stream.h"
#include "lib/xml_scanner.h"

struct PROXY_DESC {
  bool present = false;  // an HTTP or SOCKS server is named
  bool use_http_proxy = false;
  bool use_http_auth = false;
  char http_server_name[256] = {};
  int32_t http_server_port = 80;
  char http_user_name[256] = {};
  char http_user_passwd[256] = {};
  bool use_socks_proxy = false;
  char socks_server_name[256] = {};
  int32_t socks_server_port = 80;
  char socks5_user_name[256] = {};
  char socks5_user_passwd[256] = {};
  char no_proxy[256] = {};
  int32_t autodetect_protocol = 0;
  char autodetect_server_name[256] = {};
  int32_t autodetect_port = 80;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("use_http_proxy", s.use_http_proxy);
    v.field("use_http_auth", s.use_http_auth);
    v.field("http_server_name", s.http_server_name);
    v.field("http_server_port", s.http_server_port);
    v.field("http_user_name", s.http_user_name);
    v.field("http_user_passwd", s.http_user_passwd);
    v.field("use_socks_proxy", s.use_socks_proxy);
    v.field("socks_server_name", s.socks_server_name);
    v.field("socks_server_port", s.socks_server_port);
    v.field("socks5_user_name", s.socks5_user_name);
    v.field("socks5_user_passwd", s.socks5_user_passwd);
    v.field("no_proxy", s.no_proxy);
    v.field("autodetect_protocol", s.autodetect_protocol);
    v.field("autodetect_server_name", s.autodetect_server_name);
    v.field("autodetect_port", s.autodetect_port);
  }
};

// Ports 80, everything else off or empty.
void proxy_desc_reset(PROXY_DESC& proxy);

// Zeroes the record (ports included), then reads elements up to
// "/proxy_info" (start tag already read); `present` is set when a server
// is named. 0, or -112 when the input ends first.
int proxy_desc_parse(PROXY_DESC& proxy, XML_SCANNER& xml);

void proxy_desc_write(const PROXY_DESC& proxy, TEXT_STREAM* out);

#endif  // QUARVEL_RUNTIME_PROXY_DESC_H_
