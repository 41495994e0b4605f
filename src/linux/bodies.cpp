#include "linux/bodies.hpp"

#include "call.hpp"
#include "linux/focus.hpp"
#include "linux/notice.hpp"

namespace nupi {

// These block on D-Bus: the dispatcher runs the Linux owner on the
// blocking pool.
Answer LinuxDesktop::linux_focus_setup(const Call&) {
  auto r = linux_focus::setup();
  if (!r) return fail(r.error());
  return json(*r);
}

Answer LinuxDesktop::linux_notice_post(const Call&, const args::linux_notice_post& a) {
  auto r = linux_notice::post({a.id, a.token, a.title, a.body, a.record, a.dismiss});
  if (!r) return fail(r.error());
  return json(*r);
}

Answer LinuxDesktop::linux_notice_withdraw(const Call&, const args::linux_notice_withdraw& a) {
  linux_notice::withdraw(a.id);
  return null();
}

}  // namespace nupi
