/*
 * Reads a host description from XML into a HOST_DESC and writes one out. Parsing branches by tag:
 * coprocs and opencl_cpu_prop have readers of their own, and the rest goes through one field
 * visitor, with unknown elements skipped. Each nested reader consumes its element up to the end
 * tag, so the outer loop goes on at the next sibling. Writing is spelled out by hand rather than
 * driven by that visitor, because some elements depend on the caller's flags or on being
 * non-empty.
 */
#include "runtime/host_desc.h"

#include "lib/errors.h"
#include "lib/xml_text.h"

namespace {

// The host's own scalar and text elements, as they are parsed.
template <typename SELF, typename V>
void visit_host_fields(SELF& s, V& v) {
  // Only the parser visits this list. A field added here is read but not written until
  // host_desc_write names it as well.
  v.field("timezone", s.timezone);
  v.field("domain_name", s.domain_name);
  v.field("ip_addr", s.ip_addr);
  v.field("host_cpid", s.host_cpid);
  v.field("p_ncpus", s.p_ncpus);
  v.field("p_vendor", s.p_vendor);
  v.field("p_model", s.p_model);
  v.field("p_features", s.p_features);
  v.field("p_fpops", s.p_fpops);
  v.field("p_iops", s.p_iops);
  v.field("p_membw", s.p_membw);
  v.field("p_calculated", s.p_calculated);
  v.field("p_vm_extensions_disabled", s.p_vm_extensions_disabled);
  v.field("m_nbytes", s.m_nbytes);
  v.field("m_cache", s.m_cache);
  v.field("m_swap", s.m_swap);
  v.field("d_total", s.d_total);
  v.field("d_free", s.d_free);
  v.field("os_name", s.os_name);
  v.field("os_version", s.os_version);
  v.field("virtualbox_version", s.virtualbox_version);
}

template <typename GPU>
int read_gpu(XML_SCANNER& xml, const char* name, GPU& gpu) {
  // The element's mere appearance makes the GPU present, whatever fields it holds; write_gpu later
  // goes by this flag.
  gpu.present = true;
  return XML_FIELD_READER::read_record(xml, name, gpu);
}

// Expects the coprocs start tag to have been read already and stops after its end tag. The first
// record that fails ends the parse with that record's error, leaving earlier ones in the set.
int coprocs_parse(COPROC_SET& set, XML_SCANNER& xml) {
  while (!xml.next_token()) {
    if (!xml.last_was_tag) continue;
    if (xml.tag_is("/coprocs")) return 0;
    int result = 0;
    if (xml.tag_is("coproc_cuda")) {
      result = read_gpu(xml, "coproc_cuda", set.cuda);
    } else if (xml.tag_is("coproc_ati")) {
      result = read_gpu(xml, "coproc_ati", set.ati);
    } else if (xml.tag_is("coproc_intel_gpu")) {
      result = read_gpu(xml, "coproc_intel_gpu", set.intel_gpu);
    } else if (xml.tag_is("coproc")) {
      COPROC_ENTRY entry;
      result = XML_FIELD_READER::read_record(xml, "coproc", entry);
      // An entry beyond the array's capacity is still read in full and then dropped, which keeps
      // the scanner in step and the count within bounds.
      if (result == 0 && set.entry_count < kMaxCoprocEntries)
        set.entries[set.entry_count++] = entry;
    } else {
      xml.skip_element(xml.token, false, "COPROCS::parse");
    }
    if (result != 0) return result;
  }
  return ERR_XML_PARSE;
}

void write_escaped(TEXT_STREAM* out, const char* name, const char* text) {
  write_text_element(out, "    ", name, text);
}

template <typename GPU>
void write_gpu(TEXT_STREAM* out, const char* name, const GPU& gpu) {
  if (!gpu.present) return;
  XML_FIELD_WRITER writer(out, "   ");
  writer.nested(name, gpu);
}

// The three named GPUs come first and only when present; the generic entries follow in the order
// they were stored.
void coprocs_write(const COPROC_SET& set, TEXT_STREAM* out) {
  stream_printf(out, "    <coprocs>\n");
  write_gpu(out, "coproc_cuda", set.cuda);
  write_gpu(out, "coproc_ati", set.ati);
  write_gpu(out, "coproc_intel_gpu", set.intel_gpu);
  XML_FIELD_WRITER writer(out, "   ");
  for (int i = 0; i < set.entry_count; ++i) writer.nested("coproc", set.entries[i]);
  stream_printf(out, "    </coprocs>\n");
}

}  // namespace

void host_desc_reset(HOST_DESC& host) {
  // The coprocessors are set aside by value because the assignment below overwrites the whole
  // structure, and they must outlast a reset.
  COPROC_SET coprocs = host.coprocs;
  host = HOST_DESC();
  host.coprocs = coprocs;
}

// Starts from whatever the host holds: absent elements keep their old values, and list entries are
// added after those already counted. A caller wanting a fresh description resets the host first,
// though the coprocessors survive that too.
int host_desc_parse(HOST_DESC& host, XML_SCANNER& xml) {
  while (!xml.next_token()) {
    if (!xml.last_was_tag) continue;
    if (xml.tag_is("/host_info")) return 0;
    if (xml.tag_is("coprocs")) {
      int result = coprocs_parse(host.coprocs, xml);
      if (result != 0) return result;
      continue;
    }
    if (xml.tag_is("opencl_cpu_prop")) {
      OPENCL_CPU_PROP prop;
      int result = XML_FIELD_READER::read_record(xml, "opencl_cpu_prop", prop);
      if (result != 0) return result;
      // As with the generic coprocessors, surplus records are consumed but not kept.
      if (host.num_opencl_cpu_platforms < kMaxOpenclCpuProps) {
        host.opencl_cpu_prop[host.num_opencl_cpu_platforms++] = prop;
      }
      continue;
    }
    XML_FIELD_READER reader(xml);
    visit_host_fields(host, reader);
    // No visited field took the tag, so the element is passed over, which lets input with
    // additional elements still parse.
    if (!reader.accepted) xml.skip_element(xml.token, false, "HOST_INFO::parse");
  }
  return ERR_XML_PARSE;
}

void host_desc_write(const HOST_DESC& host, TEXT_STREAM* out, bool include_net_info,
                     bool include_coprocs) {
  stream_printf(out, "<host_info>\n    <timezone>%d</timezone>\n", host.timezone);
  // Without this flag the domain name and IP address are left out altogether, not written empty.
  if (include_net_info) {
    write_escaped(out, "domain_name", host.domain_name);
    write_escaped(out, "ip_addr", host.ip_addr);
  }
  write_escaped(out, "host_cpid", host.host_cpid);
  stream_printf(out, "    <p_ncpus>%d</p_ncpus>\n", host.p_ncpus);
  write_escaped(out, "p_vendor", host.p_vendor);
  write_escaped(out, "p_model", host.p_model);
  write_escaped(out, "p_features", host.p_features);
  stream_printf(out,
                "    <p_fpops>%f</p_fpops>\n"
                "    <p_iops>%f</p_iops>\n"
                "    <p_membw>%f</p_membw>\n"
                "    <p_calculated>%f</p_calculated>\n"
                "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
                "    <m_nbytes>%f</m_nbytes>\n"
                "    <m_cache>%f</m_cache>\n"
                "    <m_swap>%f</m_swap>\n"
                "    <d_total>%f</d_total>\n"
                "    <d_free>%f</d_free>\n",
                host.p_fpops, host.p_iops, host.p_membw, host.p_calculated,
                host.p_vm_extensions_disabled ? 1 : 0, host.m_nbytes, host.m_cache, host.m_swap,
                host.d_total, host.d_free);
  write_escaped(out, "os_name", host.os_name);
  write_escaped(out, "os_version", host.os_version);
  // This and the next two texts are written only when set, unlike those above, which appear even
  // when empty.
  if (host.product_name[0] != '\0') write_escaped(out, "product_name", host.product_name);
  if (host.mac_address[0] != '\0') {
    write_escaped(out, "mac_address", host.mac_address);
  }
  if (host.virtualbox_version[0] != '\0') {
    write_escaped(out, "virtualbox_version", host.virtualbox_version);
  }
  // The flag covers only the coprocs element; the OpenCL CPU records below are written either way.
  if (include_coprocs) coprocs_write(host.coprocs, out);
  for (int i = 0; i < host.num_opencl_cpu_platforms; ++i) {
    const OPENCL_CPU_PROP& prop = host.opencl_cpu_prop[i];
    stream_printf(out, "<opencl_cpu_prop>\n");
    write_text_element(out, "   ", "platform_vendor", prop.platform_vendor);
    XML_FIELD_WRITER writer(out, "   ");
    // Visiting the properties directly, rather than through nested(), puts their fields straight
    // inside opencl_cpu_prop beside the vendor, with no element of their own around them.
    OPENCL_PROPS::visit_fields(prop.props, writer);
    stream_printf(out, "</opencl_cpu_prop>\n");
  }
  stream_printf(out, "</host_info>\n");
}
