// The description of the volunteer's computer inside the initialisation
// data (element host_info), with its graphics coprocessors and CPU OpenCL
// platforms. The VM controller reads p_features for its hardware
// acceleration decision; the rest is carried.
#ifndef QUARVEL_RUNTIME_HOST_DESC_H_
#define QUARVEL_RUNTIME_HOST_DESC_H_

#include <cstdint>

#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "runtime/record_fields.h"

// OpenCL device properties of a GPU (coproc_opencl) or of a CPU platform
// (opencl_cpu_prop, which also names its platform vendor).
struct OPENCL_PROPS {
  // The text members are arrays inside the struct rather than pointers or std::string, so a
  // description can be copied byte by byte; init_data.cc asserts this for HOST_DESC as a whole.
  // The empty braces make them zero-length strings from the start.
  char name[256] = {};
  char vendor[256] = {};
  uint64_t vendor_id = 0;
  bool available = false;
  uint64_t half_fp_config = 0;
  uint64_t single_fp_config = 0;
  uint64_t double_fp_config = 0;
  bool endian_little = false;
  uint64_t execution_capabilities = 0;
  char extensions[1024] = {};
  uint64_t global_mem_size = 0;
  uint64_t local_mem_size = 0;
  int32_t max_clock_frequency = 0;
  int32_t max_compute_units = 0;
  char opencl_platform_version[64] = {};
  char opencl_device_version[64] = {};
  char opencl_driver_version[32] = {};
  bool is_used = false;
  int32_t device_num = 0;
  double peak_flops = 0;
  double opencl_available_ram = 0;
  int32_t opencl_device_index = 0;

  // One list of element names and members serves whichever visitor is passed in. SELF is deduced
  // as const or non-const, so a visitor that fills the members and one that merely reads them can
  // share it. V needs a field() that takes the member types used here: char arrays of several
  // sizes, bool, int32_t, uint64_t and double. A member left out of the list stays unknown to
  // visitors.
  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("name", s.name);
    v.field("vendor", s.vendor);
    v.field("vendor_id", s.vendor_id);
    v.field("available", s.available);
    v.field("half_fp_config", s.half_fp_config);
    v.field("single_fp_config", s.single_fp_config);
    v.field("double_fp_config", s.double_fp_config);
    v.field("endian_little", s.endian_little);
    v.field("execution_capabilities", s.execution_capabilities);
    v.field("extensions", s.extensions);
    v.field("global_mem_size", s.global_mem_size);
    v.field("local_mem_size", s.local_mem_size);
    v.field("max_clock_frequency", s.max_clock_frequency);
    v.field("max_compute_units", s.max_compute_units);
    v.field("opencl_platform_version", s.opencl_platform_version);
    v.field("opencl_device_version", s.opencl_device_version);
    v.field("opencl_driver_version", s.opencl_driver_version);
    v.field("is_used", s.is_used);
    v.field("device_num", s.device_num);
    v.field("peak_flops", s.peak_flops);
    v.field("opencl_available_ram", s.opencl_available_ram);
    v.field("opencl_device_index", s.opencl_device_index);
  }
};

struct OPENCL_CPU_PROP {
  char platform_vendor[256] = {};
  OPENCL_PROPS props;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("platform_vendor", s.platform_vendor);
    // Calls the other list directly instead of going through v.nested, so the visitor meets the
    // device fields on the same level as platform_vendor. This works because platform_vendor and
    // the vendor inside OPENCL_PROPS have different names; a new member here must not reuse a name
    // from that list.
    OPENCL_PROPS::visit_fields(s.props, v);
  }
};

// Since 0 is the starting value, a bus, device or domain number of 0 cannot be told from one that
// was not given.
struct PCI_INFO {
  int32_t bus_id = 0;
  int32_t device_id = 0;
  int32_t domain_id = 0;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("bus_id", s.bus_id);
    v.field("device_id", s.device_id);
    v.field("domain_id", s.domain_id);
  }
};

// Fields every GPU description starts and ends with.
struct GPU_COMMON {
  // None of the visit_fields lists below names this flag, so a visitor neither sets nor reports
  // it. The code that handles the enclosing element has to keep it up to date.
  bool present = false;  // the element was in the file
  int32_t count = 0;
  char name[256] = {};
  double available_ram = 0;
  bool have_opencl = false;
  double peak_flops = 0;
  OPENCL_PROPS opencl;
  double req_secs = 0;
  double req_instances = 0;
  double estimated_delay = 0;
};

// GPU_COMMON has no visit_fields of its own, so the list here names the inherited members again,
// with the CUDA ones placed between them. A member added to GPU_COMMON must be added by hand to
// the CUDA, ATI and Intel lists.
struct COPROC_CUDA : GPU_COMMON {
  bool have_cuda = false;
  int32_t cudaVersion = 0;  // NOLINT: named after its element
  int32_t drvVersion = 0;   // NOLINT
  double totalGlobalMem = 0;
  double sharedMemPerBlock = 0;
  int32_t regsPerBlock = 0;
  int32_t warpSize = 0;
  double memPitch = 0;
  int32_t maxThreadsPerBlock = 0;
  // An INT_TRIPLE goes through v.field as one value under one name, not through v.nested, so a
  // visitor used with this struct needs a field() that accepts it.
  INT_TRIPLE maxThreadsDim;
  INT_TRIPLE maxGridSize;
  int32_t clockRate = 0;
  double totalConstMem = 0;
  int32_t major = 0;
  int32_t minor = 0;
  double textureAlignment = 0;
  int32_t deviceOverlap = 0;
  int32_t multiProcessorCount = 0;
  PCI_INFO pci_info;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("count", s.count);
    v.field("name", s.name);
    v.field("available_ram", s.available_ram);
    v.field("have_cuda", s.have_cuda);
    v.field("have_opencl", s.have_opencl);
    v.field("peak_flops", s.peak_flops);
    v.field("cudaVersion", s.cudaVersion);
    v.field("drvVersion", s.drvVersion);
    v.field("totalGlobalMem", s.totalGlobalMem);
    v.field("sharedMemPerBlock", s.sharedMemPerBlock);
    v.field("regsPerBlock", s.regsPerBlock);
    v.field("warpSize", s.warpSize);
    v.field("memPitch", s.memPitch);
    v.field("maxThreadsPerBlock", s.maxThreadsPerBlock);
    v.field("maxThreadsDim", s.maxThreadsDim);
    v.field("maxGridSize", s.maxGridSize);
    v.field("clockRate", s.clockRate);
    v.field("totalConstMem", s.totalConstMem);
    v.field("major", s.major);
    v.field("minor", s.minor);
    v.field("textureAlignment", s.textureAlignment);
    v.field("deviceOverlap", s.deviceOverlap);
    v.field("multiProcessorCount", s.multiProcessorCount);
    v.nested("pci_info", s.pci_info);
    // The OpenCL properties repeat names the GPU itself uses, such as name and peak_flops. Handing
    // them over under the enclosing name coproc_opencl keeps the two sets apart; listing them
    // flat, as OPENCL_CPU_PROP does, would mix them up.
    v.nested("coproc_opencl", s.opencl);
    v.field("req_secs", s.req_secs);
    v.field("req_instances", s.req_instances);
    v.field("estimated_delay", s.estimated_delay);
  }
};

// The RAM members are 32-bit integers here, with a largest value of 2147483647, whereas
// available_ram from GPU_COMMON and totalGlobalMem of the CUDA struct are doubles.
struct COPROC_ATI : GPU_COMMON {
  bool have_cal = false;
  char CALVersion[256] = {};  // NOLINT: named after its element
  int32_t target = 0;
  int32_t localRAM = 0;
  int32_t uncachedRemoteRAM = 0;
  int32_t cachedRemoteRAM = 0;
  int32_t engineClock = 0;
  int32_t memoryClock = 0;
  int32_t wavefrontSize = 0;
  int32_t numberOfSIMD = 0;
  bool doublePrecision = false;
  int32_t pitch_alignment = 0;
  int32_t surface_alignment = 0;
  int32_t maxResource1DWidth = 0;
  int32_t maxResource2DWidth = 0;
  int32_t maxResource2DHeight = 0;
  bool amdrt_detected = false;
  bool atirt_detected = false;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("count", s.count);
    v.field("name", s.name);
    v.field("available_ram", s.available_ram);
    v.field("have_cal", s.have_cal);
    v.field("have_opencl", s.have_opencl);
    v.field("peak_flops", s.peak_flops);
    v.field("CALVersion", s.CALVersion);
    v.field("target", s.target);
    v.field("localRAM", s.localRAM);
    v.field("uncachedRemoteRAM", s.uncachedRemoteRAM);
    v.field("cachedRemoteRAM", s.cachedRemoteRAM);
    v.field("engineClock", s.engineClock);
    v.field("memoryClock", s.memoryClock);
    v.field("wavefrontSize", s.wavefrontSize);
    v.field("numberOfSIMD", s.numberOfSIMD);
    v.field("doublePrecision", s.doublePrecision);
    v.field("pitch_alignment", s.pitch_alignment);
    v.field("surface_alignment", s.surface_alignment);
    v.field("maxResource1DWidth", s.maxResource1DWidth);
    v.field("maxResource2DWidth", s.maxResource2DWidth);
    v.field("maxResource2DHeight", s.maxResource2DHeight);
    v.field("amdrt_detected", s.amdrt_detected);
    v.field("atirt_detected", s.atirt_detected);
    v.nested("coproc_opencl", s.opencl);
    v.field("req_secs", s.req_secs);
    v.field("req_instances", s.req_instances);
    v.field("estimated_delay", s.estimated_delay);
  }
};

struct COPROC_INTEL : GPU_COMMON {
  char version[256] = {};

  // Follows the same order as the other two GPU lists, with version as the one member of its own.
  // There is no second capability flag beside have_opencl, unlike have_cuda and have_cal.
  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("count", s.count);
    v.field("name", s.name);
    v.field("available_ram", s.available_ram);
    v.field("have_opencl", s.have_opencl);
    v.field("peak_flops", s.peak_flops);
    v.field("version", s.version);
    v.nested("coproc_opencl", s.opencl);
    v.field("req_secs", s.req_secs);
    v.field("req_instances", s.req_instances);
    v.field("estimated_delay", s.estimated_delay);
  }
};

// A plain coprocessor entry: its type and count.
struct COPROC_ENTRY {
  char type[256] = {};
  int32_t count = 0;

  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("type", s.type);
    v.field("count", s.count);
  }
};

// Both limits size arrays held by value, so raising one also enlarges HOST_DESC and the
// JOB_INIT_DATA that contains it. With 8 entries the valid indexes run from 0 to 7, and code that
// fills an array has to stop there.
constexpr int kMaxCoprocEntries = 8;
constexpr int kMaxOpenclCpuProps = 8;

// Has one fixed slot for each of the three GPU structs, where the present flag tells a filled slot
// from an empty one, and a bounded list of plain entries, where entry_count does that job.
struct COPROC_SET {
  COPROC_CUDA cuda;
  COPROC_ATI ati;
  COPROC_INTEL intel_gpu;
  int32_t entry_count = 0;
  COPROC_ENTRY entries[kMaxCoprocEntries];
};

// Unlike the structs above, this one has no visit_fields, so a new member does not reach reading
// or writing through a list here. The initialisers give a fresh object zeros and empty texts
// before host_desc_reset is ever called, and they do not stop the struct from being trivially
// copyable.
struct HOST_DESC {
  int32_t timezone = 0;
  char domain_name[256] = {};
  char ip_addr[256] = {};
  char host_cpid[64] = {};
  int32_t p_ncpus = 0;
  char p_vendor[256] = {};
  char p_model[256] = {};
  char p_features[1024] = {};
  double p_fpops = 0;
  double p_iops = 0;
  double p_membw = 0;
  double p_calculated = 0;
  bool p_vm_extensions_disabled = false;
  double m_nbytes = 0;
  double m_cache = 0;
  double m_swap = 0;
  double d_total = 0;
  double d_free = 0;
  char os_name[256] = {};
  char os_version[256] = {};
  char product_name[256] = {};
  char mac_address[256] = {};
  char virtualbox_version[256] = {};
  COPROC_SET coprocs;
  // Tells how many elements at the front of opencl_cpu_prop are in use, so it must stay between 0
  // and kMaxOpenclCpuProps.
  int32_t num_opencl_cpu_platforms = 0;
  OPENCL_CPU_PROP opencl_cpu_prop[kMaxOpenclCpuProps];
};

// Every field except the coprocessors to 0, false or empty; the CPU OpenCL
// list emptied.
void host_desc_reset(HOST_DESC& host);

// Reads elements up to "/host_info" (the start tag already read). 0, or
// -112 when the input ends first. Unknown elements are skipped.
int host_desc_parse(HOST_DESC& host, XML_SCANNER& xml);

// Writes the host_info element, with the domain name and address when
// `include_net_info`, and the GPU descriptions when `include_coprocs`.
void host_desc_write(const HOST_DESC& host, TEXT_STREAM* out, bool include_net_info,
                     bool include_coprocs);

#endif  // QUARVEL_RUNTIME_HOST_DESC_H_
