// The Linux owner's bodies of the foreground set-up and the call notices,
// on top of the desktop facts.
#pragma once

#include "desktop_bodies.hpp"

namespace nupi {

class LinuxDesktop : public LinuxFacts {
 public:
  using LinuxFacts::LinuxFacts;
  Answer linux_focus_setup(const Call&) override;
  Answer linux_notice_post(const Call&, const args::linux_notice_post&) override;
  Answer linux_notice_withdraw(const Call&, const args::linux_notice_withdraw&) override;
};

}  // namespace nupi
