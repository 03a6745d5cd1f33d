// hardware_detail.hpp: the single probes behind core::detect, private to the system folder
// and reached by its tests. Stateless; any thread may call them. None throws: a probe that
// goes wrong gives none or a fallback text.
#pragma once

#include <optional>
#include <string>

#include "core/system/hardware.hpp"

namespace core::detail {

/// The first GPU from `nvidia-smi`; none when it does not start, fails or prints nothing.
std::optional<GpuProbe> _nvidia_smi(const HardwareProbes& probes);
/// The total memory in GB, rounded to one decimal; none when it cannot be read.
std::optional<double> _ram_total_gb(const HardwareProbes& probes);
/// The processor's model name; the processor or machine name when there is none.
std::string _cpu_model(const HardwareProbes& probes);

}  // namespace core::detail
