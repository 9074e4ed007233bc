// The client's initialisation data, init_data.xml in the slot directory:
// who and where the job is, how to reach the client, what was already done,
// limits, the checkpoint period, and the host, proxy and preference
// descriptions.
#ifndef QUARVEL_RUNTIME_INIT_DATA_H_
#define QUARVEL_RUNTIME_INIT_DATA_H_

#include <cstdint>
#include <cstdio>

#include "lib/text_stream.h"
#include "runtime/global_prefs.h"
#include "runtime/host_desc.h"
#include "runtime/proxy_desc.h"

struct JOB_INIT_DATA {
  int32_t major_version;
  int32_t minor_version;
  int32_t release;
  int32_t app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  char* project_preferences;  // owned (malloc), or null
  int32_t userid;
  int32_t teamid;
  int32_t hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char talve_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int32_t slot;
  int32_t client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_DESC host_info;
  PROXY_DESC proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int32_t gpu_device_num;
  int32_t gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;
  int32_t shm_key;
  double wu_cpu_time;

  // Starts cleared, with no preferences text.
  JOB_INIT_DATA();
  ~JOB_INIT_DATA();
  // Copies every field; the preferences text is duplicated.
  JOB_INIT_DATA(const JOB_INIT_DATA& other);
  JOB_INIT_DATA& operator=(const JOB_INIT_DATA& other);

  // Every field to its cleared value. Does not release the preferences
  // text: callers release it first (release_project_preferences).
  void reset();
  void release_project_preferences();

  // The plain elements of init_data.xml, each with its field.
  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v);
};

// Reads init_data.xml from an open file. 0; -112 without the start tag or
// end tag; the preferences parse's or the preferences collector's error.
// Prints its complaints to stderr. The record keeps what was read before a
// failure.
int parse_init_data_file(FILE* file, JOB_INIT_DATA& data);
// The same over any text stream (a file or text in memory).
int parse_init_data(TEXT_STREAM* stream, JOB_INIT_DATA& data);

// Writes the record in init_data.xml's format. Returns 0.
int write_init_data_file(FILE* file, const JOB_INIT_DATA& data);
int write_init_data(TEXT_STREAM* stream, const JOB_INIT_DATA& data);

template <typename SELF, typename V>
void JOB_INIT_DATA::visit_fields(SELF& s, V& v) {
  v.field("major_version", s.major_version);
  v.field("minor_version", s.minor_version);
  v.field("release", s.release);
  v.field("app_version", s.app_version);
  v.field("app_name", s.app_name);
  v.field("symstore", s.symstore);
  v.field("acct_mgr_url", s.acct_mgr_url);
  v.field("userid", s.userid);
  v.field("teamid", s.teamid);
  v.field("hostid", s.hostid);
  v.field("user_name", s.user_name);
  v.field("team_name", s.team_name);
  v.field("project_dir", s.project_dir);
  v.field("talve_dir", s.talve_dir);
  v.field("wu_name", s.wu_name);
  v.field("result_name", s.result_name);
  v.field("authenticator", s.authenticator);
  v.field("slot", s.slot);
  v.field("client_pid", s.client_pid);
  v.field("user_total_credit", s.user_total_credit);
  v.field("user_expavg_credit", s.user_expavg_credit);
  v.field("host_total_credit", s.host_total_credit);
  v.field("host_expavg_credit", s.host_expavg_credit);
  v.field("resource_share_fraction", s.resource_share_fraction);
  v.field("starting_elapsed_time", s.starting_elapsed_time);
  v.field("using_sandbox", s.using_sandbox);
  v.field("vm_extensions_disabled", s.vm_extensions_disabled);
  v.field("rsc_fpops_est", s.rsc_fpops_est);
  v.field("rsc_fpops_bound", s.rsc_fpops_bound);
  v.field("rsc_memory_bound", s.rsc_memory_bound);
  v.field("rsc_disk_bound", s.rsc_disk_bound);
  v.field("computation_deadline", s.computation_deadline);
  v.field("fraction_done_start", s.fraction_done_start);
  v.field("fraction_done_end", s.fraction_done_end);
  v.field("gpu_type", s.gpu_type);
  v.field("gpu_device_num", s.gpu_device_num);
  v.field("gpu_opencl_dev_index", s.gpu_opencl_dev_index);
  v.field("gpu_usage", s.gpu_usage);
  v.field("ncpus", s.ncpus);
  v.field("vbox_window", s.vbox_window);
  v.field("checkpoint_period", s.checkpoint_period);
  v.field("shm_key", s.shm_key);
  v.field("wu_cpu_time", s.wu_cpu_time);
}

#endif  // QUARVEL_RUNTIME_INIT_DATA_H_
