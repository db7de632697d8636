// K-PKE.KeyGen after its first step, from ρ ‖ σ = G(d ‖ k). The step is
// split off so that vectors made for the FIPS 203 draft, whose G took d
// alone, can still check everything after it.
#pragma once

#include <cstdint>

namespace qiz::lc::mlkem {

template <int K>
void mlkem_pke_keypair_from_rho_sigma(std::uint8_t* ek, std::uint8_t* dk_pke, const std::uint8_t rho_sigma[64]);

extern template void mlkem_pke_keypair_from_rho_sigma<2>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
extern template void mlkem_pke_keypair_from_rho_sigma<3>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
extern template void mlkem_pke_keypair_from_rho_sigma<4>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);

}  // namespace qiz::lc::mlkem
