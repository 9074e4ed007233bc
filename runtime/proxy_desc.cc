/*
 * Reads and writes the proxy_info element of a PROXY_DESC and restores its defaults. Parsing goes
 * through the record's visit_fields, while writing is spelled out by hand because flags appear as
 * empty elements only when on. The derived field present is not written; the next parse works it
 * out again.
 */
#include "runtime/proxy_desc.h"

#include <cstring>

#include "lib/errors.h"
#include "lib/xml_text.h"
#include "runtime/record_fields.h"

void proxy_desc_reset(PROXY_DESC& proxy) {
  proxy = PROXY_DESC();
}

int proxy_desc_parse(PROXY_DESC& proxy, XML_SCANNER& xml) {
  // This wipes the member defaults too: with no http_server_port element the port reads 0, not the
  // 80 that proxy_desc_reset leaves.
  memset(static_cast<void*>(&proxy), 0, sizeof proxy);
  int result = XML_FIELD_READER::read_record(xml, "proxy_info", proxy);
  // Set even when the input ended early; an autodetect server alone does not count.
  proxy.present = proxy.http_server_name[0] != '\0' || proxy.socks_server_name[0] != '\0';
  return result == 0 ? 0 : ERR_XML_PARSE;
}

void proxy_desc_write(const PROXY_DESC& p, TEXT_STREAM* out) {
  stream_printf(out, "<proxy_info>\n");
  if (p.use_http_proxy) stream_printf(out, "    <use_http_proxy/>\n");
  if (p.use_socks_proxy) stream_printf(out, "    <use_socks_proxy/>\n");
  if (p.use_http_auth) stream_printf(out, "    <use_http_auth/>\n");
  write_text_element(out, "    ", "socks_server_name", p.socks_server_name);
  stream_printf(out, "    <socks_server_port>%d</socks_server_port>\n", p.socks_server_port);
  write_text_element(out, "    ", "http_server_name", p.http_server_name);
  stream_printf(out, "    <http_server_port>%d</http_server_port>\n", p.http_server_port);
  write_text_element(out, "    ", "socks5_user_name", p.socks5_user_name);
  write_text_element(out, "    ", "socks5_user_passwd", p.socks5_user_passwd);
  write_text_element(out, "    ", "http_user_name", p.http_user_name);
  write_text_element(out, "    ", "http_user_passwd", p.http_user_passwd);
  write_text_element(out, "    ", "no_proxy", p.no_proxy);
  // Without a server name the protocol and port are dropped, so both read back as 0.
  if (p.autodetect_server_name[0] != '\0') {
    stream_printf(out, "    <autodetect_protocol>%d</autodetect_protocol>\n",
                  p.autodetect_protocol);
    write_text_element(out, "    ", "autodetect_server_name", p.autodetect_server_name);
    stream_printf(out, "    <autodetect_port>%d</autodetect_port>\n", p.autodetect_port);
  }
  stream_printf(out, "</proxy_info>\n");
}
