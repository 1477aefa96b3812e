// The grid is read once, when the first fix asks; PROJ caches it.
#include "live/geoid.hpp"

#include <proj.h>

#include <cmath>

namespace kvora::live {
namespace {
constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;
}  // namespace

struct Egm96Geoid::Impl {
  PJ_CONTEXT* context = nullptr;
  PJ* shift = nullptr;
  ~Impl() {
    if (shift != nullptr) proj_destroy(shift);
    if (context != nullptr) proj_context_destroy(context);
  }
};

Egm96Geoid::Egm96Geoid() : impl_(std::make_unique<Impl>()) {
  impl_->context = proj_context_create();
  if (impl_->context == nullptr) return;
  proj_log_level(impl_->context, PJ_LOG_NONE);
  // Forward, z + 1 x the grid's value: from a height of 0 the geoid's own.
  impl_->shift = proj_create(impl_->context, "+proj=vgridshift +grids=egm96_15.gtx +multiplier=1");
}

Egm96Geoid::~Egm96Geoid() = default;

bool Egm96Geoid::Available() const noexcept { return impl_->shift != nullptr; }

std::optional<double> Egm96Geoid::SeparationM(double latDeg, double lonDeg) const {
  if (impl_->shift == nullptr || !std::isfinite(latDeg) || !std::isfinite(lonDeg) ||
      std::fabs(latDeg) > 90.0) {
    return std::nullopt;
  }
  const PJ_COORD out =
      proj_trans(impl_->shift, PJ_FWD, proj_coord(lonDeg * kRadPerDeg, latDeg * kRadPerDeg, 0, 0));
  if (!std::isfinite(out.xyz.z) || std::fabs(out.xyz.z) > 200.0) return std::nullopt;
  return out.xyz.z;
}

}  // namespace kvora::live
