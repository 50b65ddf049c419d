/* Log-gamma, digamma, trigamma, the I1/I0 Bessel functions and the M-step
 * solvers built on them (special_math.h says what each returns). */
#include "special_math.h"
#include "core_math.h"

#include <cmath>
#include <limits>

/* A fused multiply-add rounds once where the code below expects two roundings,
 * which changes bits, so no product may be contracted into a sum. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

/* BEGIN GENERATED CONSTANTS (tools/gen-special-math-constants.py) */
/* Fit errors (relative, max over 1000 points): lgamma near 1 7.4e-20, near 2 4.4e-21,
 * digamma near its root 1.4e-20, log - digamma 4.4e-20, 1 - I1/I0 2.2e-19. */
/* lgamma(1 + t) / t, t in [-1/2, 1/2], highest power first */
static const double lgamma_near1[32] = {
    0x1.0106d088fc137p-2, -0x1.084cf8c6380ddp-2, -0x1.e41a3404fd15dp-3,
    0x1.f0dce3857c0f2p-3, 0x1.a568f1cbee466p-3, -0x1.b195afa5fe74ap-3,
    -0x1.dc2a23a936792p-6, 0x1.e0e6fe586261cp-6, 0x1.eb92dac7891fbp-5,
    -0x1.fe780fdd50e8bp-5, 0x1.5750d060d0c5ap-5, -0x1.6843db6e50cbep-5,
    0x1.9dac32f3b7144p-5, -0x1.b357298801f05p-5, 0x1.c6b27158a7797p-5,
    -0x1.e17584f4f8873p-5, 0x1.0004eed57e7d0p-4, -0x1.11173de84765bp-4,
    0x1.2496aab15e19ap-4, -0x1.3b1d60e37f8bbp-4, 0x1.556ad81ac9eeap-4,
    -0x1.748c3506e9857p-4, 0x1.9a01e37a4909ap-4, -0x1.c80670617bbadp-4,
    0x1.010b36af9b4f0p-3, -0x1.2703a1dcffe0fp-3, 0x1.5b40cb100c081p-3,
    -0x1.a8b9c17aa5eb3p-3, 0x1.151322ac7d849p-2, -0x1.9a4d55beab2d8p-2,
    0x1.a51a6625307d3p-1, -0x1.2788cfc6fb619p-1,
};
/* lgamma(2 + t) / t, t in [-1/2, 1/2], highest power first */
static const double lgamma_near2[22] = {
    0x1.01127da9788f9p-26, -0x1.0cfcd77c3ec5fp-25, 0x1.8367966486352p-25,
    -0x1.98152dabaf411p-24, 0x1.c959188a8539dp-23, -0x1.e46267845840ap-22,
    0x1.0057bc58baf67p-20, -0x1.11a54bc3cfe3cp-19, 0x1.259814c96e3bdp-18,
    -0x1.3cbd0c34c2671p-17, 0x1.580dcc735f957p-16, -0x1.78de594a1f5d8p-15,
    0x1.a127b0f9ee692p-14, -0x1.d3fd4c7f9fa26p-13, 0x1.0b36af8630f5fp-11,
    -0x1.38ac5c2bf00bfp-10, 0x1.7add6eadb6cbbp-9, -0x1.e404fc218f683p-8,
    0x1.51322ac7d8483p-6, -0x1.13e001a557606p-4, 0x1.4a34cc4a60fa6p-2,
    0x1.b0ee6072093cep-2,
};
/* digamma(3/2 + t) / (3/2 + t - x0), t in [-1/2, 1/2], highest power first */
static const double digamma_near_root[26] = {
    -0x1.4229d599e0f0bp-15, 0x1.e33ecd8030584p-15, -0x1.92b4b3cca5effp-16,
    0x1.2e07c372d3f07p-15, -0x1.9ea98c96b5f0fp-14, 0x1.36ff8bfe72892p-13,
    -0x1.ab229bd38477bp-13, 0x1.405b284dd7da9p-12, -0x1.e5dba769b9f2fp-12,
    0x1.6c687ffe8fbb2p-11, -0x1.111527f9563e6p-10, 0x1.99ab8571d0c7cp-10,
    -0x1.335348f524476p-9, 0x1.cd2200e60275fp-9, -0x1.5a07ef30630edp-8,
    0x1.03c0a60ec60f6p-7, -0x1.863559b9b5a9bp-7, 0x1.2564719d66216p-6,
    -0x1.b9f8b14d7de55p-6, 0x1.4de9aa1716ab9p-5, -0x1.fb4420299e4adp-5,
    0x1.8512e5903980ap-4, -0x1.2feeeb98a7e09p-3, 0x1.eca189b8e6f6ap-3,
    -0x1.b1cb63005ee96p-2, 0x1.e6f0cbb873616p-1,
};
/* log(k) - digamma(k): upper ends of the pieces */
static const double log_minus_digamma_upper[4] = {
    0x1.0000000000000p+1, 0x1.0000000000000p+2, 0x1.0000000000000p+3,
    0x1.8000000000000p+3,
};
/* their midpoints */
static const double log_minus_digamma_mid[4] = {
    0x1.8000000000000p+0, 0x1.8000000000000p+1, 0x1.8000000000000p+2,
    0x1.4000000000000p+3,
};
/* their widths */
static const double log_minus_digamma_width[4] = {
    0x1.0000000000000p+0, 0x1.0000000000000p+1, 0x1.0000000000000p+2,
    0x1.0000000000000p+2,
};
/* log(k) - digamma(k) on each piece, in t = (k - mid) / width, highest power first */
static const double log_minus_digamma_fit[4][26] = {
    {
        -0x1.bc300206e4742p-15, 0x1.4c59cd218be2ap-14, -0x1.10aed1c2943a8p-15,
        0x1.9769fb0dafb75p-15, -0x1.19d083d106cf3p-13, 0x1.a5283c1552235p-13,
        -0x1.1f6f8bc04348ap-12, 0x1.ad199090171c3p-12, -0x1.43c51dd050b16p-11,
        0x1.e2c17a0cdd250p-11, -0x1.6748993c9fc8fp-10, 0x1.0b61ab3da6bb2p-9,
        -0x1.8d890cd265615p-9, 0x1.2717c6e4920f5p-8, -0x1.b559a33db8169p-8,
        0x1.436ae1efa69bbp-7, -0x1.dd1afa591fe4ap-7, 0x1.5ece0aad34a11p-6,
        -0x1.00f09e41cd815p-5, 0x1.769706a1909acp-5, -0x1.0f76da6069f6bp-4,
        0x1.86aac29e65afap-4, -0x1.16b2b8f41ece9p-3, 0x1.89939f80f9027p-3,
        -0x1.12921f139b33bp-2, 0x1.79d49e187ec3bp-2,
    },
    {
        -0x1.a1ae127d389e1p-16, 0x1.37ba360e09439p-15, -0x1.f705a72062dc0p-17,
        0x1.7644c819c0ac7p-16, -0x1.0517541b3eb99p-14, 0x1.84c1b03f9671fp-14,
        -0x1.07b58492256b4p-13, 0x1.87f1d4a944fa9p-13, -0x1.26743075807c7p-12,
        0x1.b4d9277bc00b4p-12, -0x1.436183a3bb048p-11, 0x1.dea46f4185691p-11,
        -0x1.61c1d8534e36bp-10, 0x1.050ae7b541d5ep-9, -0x1.8099669b15c02p-9,
        0x1.1ac94ec0d37a6p-8, -0x1.9efcdcd972bd0p-8, 0x1.2fccf35ff0deap-7,
        -0x1.bbb1ef3c0bc4ap-7, 0x1.431f60c7350a0p-6, -0x1.d53f1c3ace870p-6,
        0x1.53a6c9822b2d1p-5, -0x1.ea0c8ce2a7475p-5, 0x1.60473031dfa14p-4,
        -0x1.f8a219fb64fbap-4, 0x1.68187c726f0b9p-3,
    },
    {
        -0x1.7340b68218ba2p-17, 0x1.14331f9303192p-16, -0x1.b498d943523c1p-18,
        0x1.43bf27f3ba1cap-17, -0x1.c8b971facaad5p-16, 0x1.52fa644d3b5d2p-15,
        -0x1.c988a65b51fe2p-15, 0x1.5313dfd2b62fep-14, -0x1.fc6353b95cd60p-14,
        0x1.784ef8daa3e20p-13, -0x1.16137b9ca20c4p-12, 0x1.9b17b34c85f2fp-12,
        -0x1.2fa9d6edcf4bap-11, 0x1.c04033eaa5388p-11, -0x1.4a94c172ee390p-10,
        0x1.e73555c1d9664p-10, -0x1.66b95ecc2bb98p-9, 0x1.07e5f92918276p-8,
        -0x1.83f0ce0f9ef84p-8, 0x1.1ce450e770515p-7, -0x1.a20eb3d8ad4e0p-7,
        0x1.327505e26521fp-6, -0x1.c0e3d42da932ap-6, 0x1.4876a486b878ap-5,
        -0x1.e041dd1e8096dp-5, 0x1.5ec9efd972862p-4,
    },
    {
        -0x1.67917cfd02a15p-37, 0x1.bd8ed3b726310p-36, -0x1.95e42b91d992fp-35,
        0x1.f6980a8ed967fp-34, -0x1.44346b1cb1a05p-32, 0x1.913d7d13b5be6p-31,
        -0x1.ef1056a65cfa6p-30, 0x1.322b388c5507dp-28, -0x1.7aa11ae16b54bp-27,
        0x1.d40a3ca81726dp-26, -0x1.21313f5a718a9p-24, 0x1.65433397fa262p-23,
        -0x1.b937722a5c7dfp-22, 0x1.105d06ebdfa05p-20, -0x1.5027326b89655p-19,
        0x1.9ebff835c800fp-18, -0x1.ff8f0d0733e63p-17, 0x1.3b61603ec07dep-15,
        -0x1.84be6c88dcf04p-14, 0x1.df04bfb9c7681p-13, -0x1.27089e02f8637p-11,
        0x1.6b505a6180aacp-10, -0x1.bf4122fbe43fdp-9, 0x1.13353b76922d4p-7,
        -0x1.5294bacb01ed3p-6, 0x1.a06b7cbe22008p-5,
    },
};
/* 1 - I1(x)/I0(x): upper ends of the pieces */
static const double bessel_complement_upper[7] = {
    0x1.0000000000000p+1, 0x1.0000000000000p+2, 0x1.8000000000000p+2,
    0x1.0000000000000p+3, 0x1.8000000000000p+3, 0x1.0000000000000p+4,
    0x1.4000000000000p+4,
};
/* their midpoints */
static const double bessel_complement_mid[7] = {
    0x1.8000000000000p+0, 0x1.8000000000000p+1, 0x1.4000000000000p+2,
    0x1.c000000000000p+2, 0x1.4000000000000p+3, 0x1.c000000000000p+3,
    0x1.2000000000000p+4,
};
/* their widths */
static const double bessel_complement_width[7] = {
    0x1.0000000000000p+0, 0x1.0000000000000p+1, 0x1.0000000000000p+1,
    0x1.0000000000000p+1, 0x1.0000000000000p+2, 0x1.0000000000000p+2,
    0x1.0000000000000p+2,
};
/* 1 - I1(x)/I0(x) on each piece, in t = (x - mid) / width, highest power first */
static const double bessel_complement_fit[7][22] = {
    {
        -0x1.983ce1706a2e7p-33, 0x1.0f65dc0527357p-31, 0x1.24009852d05e0p-32,
        -0x1.414be93a760a2p-28, 0x1.936edee9d859ap-27, 0x1.39ccbff1eb3c3p-29,
        -0x1.b24e800a12555p-24, 0x1.320c3f0e8fe32p-22, -0x1.6f5c605b5d35dp-25,
        -0x1.2213935f5a599p-19, 0x1.ca19afe67c5dfp-18, -0x1.a2a42c68a765cp-19,
        -0x1.7d2a6ad35227cp-15, 0x1.524d6874000abp-13, -0x1.f7b99ce4ff188p-14,
        -0x1.e78c15854e7e1p-11, 0x1.eee6a56a8a2c6p-9, -0x1.0ef08c406cbabp-8,
        -0x1.2161f86bb6d67p-6, 0x1.8e82f90907b49p-4, -0x1.fa4591542cb4bp-3,
        0x1.9d8f3f8ca4ea1p-2,
    },
    {
        -0x1.240784147b51ep-21, 0x1.015d36184fc42p-21, 0x1.625c9bc92eb3cp-20,
        -0x1.1655b82fc79a7p-18, 0x1.ddd4dbad67a9dp-18, -0x1.d3f67e44e5812p-18,
        -0x1.607f06aa49914p-18, 0x1.5f2bcfd137c63p-15, -0x1.bd6f17da3ac49p-14,
        0x1.572259c9e9b8ap-13, -0x1.9a5bfbcb6e9f5p-14, -0x1.45ec78b117580p-12,
        0x1.519979fd5d1eep-10, -0x1.61c96455c1528p-9, 0x1.b72dfff588a9ep-9,
        -0x1.1d717c2011be2p-12, -0x1.69fc2d58eb630p-7, 0x1.1993d7d207509p-5,
        -0x1.1abe80a5b0034p-4, 0x1.bdb38bf30ecd8p-4, -0x1.2ecfe32a36df7p-3,
        0x1.85266e21ba184p-3,
    },
    {
        -0x1.6e0f86ecbc8b8p-33, 0x1.2d16901ea4d7cp-31, -0x1.52169113219c1p-30,
        0x1.40062b623f99fp-29, -0x1.3c141f09bbfa1p-29, -0x1.cf1e8a28d6648p-28,
        0x1.bc009e2692f1ap-25, -0x1.bb930e6459481p-23, 0x1.533a4e90e1157p-21,
        -0x1.a102e9bd8f7e7p-20, 0x1.80b923768fb8ap-19, -0x1.42a48b45c3c09p-19,
        -0x1.3b1e571eb0b10p-17, 0x1.0650d71a46b59p-14, -0x1.eaee4a156a792p-13,
        0x1.6c3ab4f5aa682p-11, -0x1.d4c5dd922133dp-10, 0x1.12fc78d146af3p-8,
        -0x1.32e2b9696309dp-7, 0x1.52beabf2d97fep-6, -0x1.7bf1abbc02b4ap-5,
        0x1.b4b3e23990751p-4,
    },
    {
        0x1.70497d34daa46p-43, -0x1.08ffa46fbb2e6p-40, 0x1.239cdb65cb594p-38,
        -0x1.2038708b690a0p-36, 0x1.fa9d352321a8ep-35, -0x1.8296a569d7cccp-33,
        0x1.da56d0138a687p-32, -0x1.4749ee98d8a82p-31, -0x1.c84ecf6a9771dp-30,
        0x1.44c0eebf6e894p-26, -0x1.c39b7c2653b1ep-24, 0x1.f0df35f07eac0p-22,
        -0x1.ddfaf5d974ae0p-20, 0x1.a3df5c44e73abp-18, -0x1.5aac02c4adb6cp-16,
        0x1.13de72cfb84d8p-14, -0x1.b0f926cfabf4fp-13, 0x1.553ae9975112bp-11,
        -0x1.10e12f976551ap-9, 0x1.bbd4c610feb00p-8, -0x1.6e0f2635da8fcp-6,
        0x1.310522f3e9a0ep-4,
    },
    {
        0x1.623fcadfd53e4p-32, -0x1.ecaffd1e41702p-32, -0x1.7a7605fadcce5p-32,
        0x1.9d16d1a611bb4p-29, -0x1.9c71f507a2c9cp-27, 0x1.53c2bd9e44379p-25,
        -0x1.ecef2e3f265dap-24, 0x1.4812f7fb19553p-22, -0x1.9aa968a403da0p-21,
        0x1.eba0bd40ce6acp-20, -0x1.1d8d1e9de5f2fp-18, 0x1.4634ce4157dacp-17,
        -0x1.72d282b5e44c1p-16, 0x1.a7506886c4cf5p-15, -0x1.e7ed336966740p-14,
        0x1.1c7465d30bb81p-12, -0x1.4f434395bc9c7p-11, 0x1.8eacbde1e8054p-10,
        -0x1.dd5b738c8a6d7p-9, 0x1.1f4b433fd26a0p-7, -0x1.5b3c3179e8c32p-6,
        0x1.a511fa510b6ccp-5,
    },
    {
        -0x1.b3e79e9bf653dp-42, 0x1.8320071b1033ap-40, -0x1.2664af7c99ceap-38,
        0x1.e7879cfe0ffbcp-37, -0x1.8fcd132782780p-35, 0x1.42d6da49f0a34p-33,
        -0x1.03ead458b0b66p-31, 0x1.a3a1e15b18d34p-30, -0x1.54c70bfcda1a5p-28,
        0x1.16e3e5e921d05p-26, -0x1.cc2c696dcf52cp-25, 0x1.7e784d941fcc0p-23,
        -0x1.3fe7fe73c1b29p-21, 0x1.0cf882047e09fp-19, -0x1.c63255df5eb47p-18,
        0x1.80cd7fd271ae0p-16, -0x1.46eeebed3cbadp-14, 0x1.166d7b80611c5p-12,
        -0x1.db33ff9c8c074p-11, 0x1.963d983d19f6ep-9, -0x1.5bd33143e37c0p-7,
        0x1.2a37ea12ae388p-5,
    },
    {
        -0x1.593ed5b3443aep-50, 0x1.693796d8e0309p-48, -0x1.5dd7775dc6c14p-46,
        0x1.71e9ec1bdc200p-44, -0x1.8aae986fcf53cp-42, 0x1.a66babdce532bp-40,
        -0x1.c683013c04b4fp-38, 0x1.eb53e4eb9b312p-36, -0x1.0a98ec9446ec2p-33,
        0x1.2241b732c0d83p-31, -0x1.3ce127864ff0cp-29, 0x1.5abf03e6dffaap-27,
        -0x1.7c2efccb04bbcp-25, 0x1.a1916b46258a3p-23, -0x1.cb542207a954fp-21,
        0x1.f9f37581a7172p-19, -0x1.16fdc4b1a25c2p-16, 0x1.3404f35ce3c74p-14,
        -0x1.5467ad71a881ep-12, 0x1.7889102ed6a6ap-10, -0x1.a0d82a6146fb6p-8,
        0x1.cdd160d11be9ap-6,
    },
};
static const double digamma_root_hi = 0x1.762d86356be3fp+0; /* x0, the positive root of digamma, head */
static const double digamma_root_lo = 0x1.b86a722197829p-54; /* x0 minus the head */
/* B_2k / (2k (2k - 1)), k = 1, 2, ... */
static const double stirling[9] = {
    0x1.5555555555555p-4, -0x1.6c16c16c16c17p-9, 0x1.a01a01a01a01ap-11,
    -0x1.3813813813814p-11, 0x1.b951e2b18ff23p-11, -0x1.f6ab0d9993c7dp-10,
    0x1.a41a41a41a41ap-8, -0x1.e4286cb0f5398p-6, 0x1.6fe96381e0680p-3,
};
/* B_2k / (2k), k = 1, 2, ... */
static const double digamma_asym[9] = {
    0x1.5555555555555p-4, -0x1.1111111111111p-7, 0x1.0410410410410p-8,
    -0x1.1111111111111p-8, 0x1.f07c1f07c1f08p-8, -0x1.5995995995996p-6,
    0x1.5555555555555p-4, -0x1.c5e5e5e5e5e5ep-2, 0x1.86e7f9b9fe6e8p+1,
};
/* B_2k, k = 1, 2, ... */
static const double trigamma_asym[10] = {
    0x1.5555555555555p-3, -0x1.1111111111111p-5, 0x1.8618618618618p-6,
    -0x1.1111111111111p-5, 0x1.364d9364d9365p-4, -0x1.0330330330330p-2,
    0x1.2aaaaaaaaaaabp+0, -0x1.c5e5e5e5e5e5ep+2, 0x1.b7c4f8f13e3c5p+5,
    -0x1.088fe72cfe72dp+9,
};
/* (-1)^j pi^(2j+1) / (2j+1)!, j = 0, 1, ... */
static const double sinpi_taylor[11] = {
    0x1.921fb54442d18p+1, -0x1.4abbce625be53p+2, 0x1.466bc6775aae2p+1,
    -0x1.32d2cce62bd86p-1, 0x1.50783487ee782p-4, -0x1.e3074fde8871fp-8,
    0x1.e8f434d018d63p-12, -0x1.6fadb9f155744p-16, 0x1.aaec32af93359p-21,
    -0x1.8a404211f9547p-26, 0x1.2877020d52cf0p-31,
};
/* (-1)^j pi^(2j) / (2j)!, j = 0, 1, ... */
static const double cospi_taylor[11] = {
    0x1.0000000000000p+0, -0x1.3bd3cc9be45dep+2, 0x1.03c1f081b5ac4p+2,
    -0x1.55d3c7e3cbffap+0, 0x1.e1f506891babbp-3, -0x1.a6d1f2a204a8cp-6,
    0x1.f9d38a3763cc3p-10, -0x1.b6e24f44b128fp-14, 0x1.20c62c2f2d7f5p-18,
    -0x1.2a0c591af8314p-23, 0x1.ef6e308d6d1c4p-29,
};
/* I0(x) sqrt(2 pi x) e^-x ~ 1 + sum_k c_k / x^k: c_1, c_2, ... */
static const double bessel_i0_asym[32] = {
    0x1.0000000000000p-3, 0x1.2000000000000p-4, 0x1.2c00000000000p-4,
    0x1.cb60000000000p-4, 0x1.d11e000000000p-3, 0x1.251ee80000000p-1,
    0x1.ba4c598000000p+0, 0x1.84bd1aa980000p+2, 0x1.8616a64f6c000p+4,
    0x1.b8118d37ff700p+6, 0x1.13aafea4e5774p+9, 0x1.7bc2e57729724p+11,
    0x1.1d47059b0d98ap+14, 0x1.d0366d1f2a1fcp+16, 0x1.96ab69ba805e8p+19,
    0x1.7da65df946f8bp+22, 0x1.7e002ac418369p+25, 0x1.9635110813867p+28,
    0x1.c951379875fb6p+31, 0x1.0fb5f454e2191p+35, 0x1.53d7328c73eefp+38,
    0x1.be483c6188f8ep+41, 0x1.32f8782421c7cp+45, 0x1.b978561d4bea1p+48,
    0x1.4b3d91e48aa3bp+52, 0x1.02e194de62d0bp+56, 0x1.a4d4ec38521d1p+59,
    0x1.6331b684f7054p+63, 0x1.36e3feb81ab13p+67, 0x1.19d358b4a0326p+71,
    0x1.084851d4388c2p+75, 0x1.001693cab40b5p+79,
};
/* the same for (I0(x) - I1(x)) sqrt(2 pi x) e^-x, whose constant term is 0 */
static const double bessel_i0_minus_i1_asym[32] = {
    0x1.0000000000000p-1, 0x1.8000000000000p-3, 0x1.6800000000000p-3,
    0x1.0680000000000p-2, 0x1.0266000000000p-1, 0x1.3fc4a00000000p+0,
    0x1.dc52390000000p+1, 0x1.9ea793e800000p+3, 0x1.9d08ec5418000p+5,
    0x1.cf3ae57e50400p+7, 0x1.20cb84acbfa18p+10, 0x1.8c45ce0d09db7p+12,
    0x1.28b0434518614p+15, 0x1.e167d975a6f19p+17, 0x1.a4b152e43e2cdp+20,
    0x1.89f60e6cac5b9p+23, 0x1.899390e911307p+26, 0x1.a1d02ec67a7bbp+29,
    0x1.d5ad5bb156938p+32, 0x1.16ad7de0e7e53p+36, 0x1.5c21210cc1b02p+39,
    0x1.c8a92becbbc92p+42, 0x1.39caca74944f0p+46, 0x1.c2dcf075119d5p+49,
    0x1.520021ee6e1f3p+53, 0x1.07f510421e7a7p+57, 0x1.acc59e9053a9bp+60,
    0x1.69a6fb006690fp+64, 0x1.3c58468e6c00bp+68, 0x1.1e9a2ed1b89b6p+72,
    0x1.0c9d708c28b00p+76, 0x1.0427308ce7a9fp+80,
};
static const double half_log_2pi_minus_half = 0x1.acfe390c97d69p-2; /* log(2 pi) / 2 - 1/2 */
static const double log_2pi = 0x1.d67f1c864beb5p+0; /* log(2 pi) */
static const double log_pi = 0x1.250d048e7a1bdp+0; /* log(pi) */
static const double pi_squared = 0x1.3bd3cc9be45dep+3; /* pi^2 */
static const double pi_value = 0x1.921fb54442d18p+1; /* pi */
/* END GENERATED CONSTANTS */

const double inf = std::numeric_limits<double>::infinity();
/* A fixed NaN rather than one from 0/0, whose sign differs between CPUs. */
const double nan_value = velmora_from_bits(0x7ff8000000000000ULL);

/* Above this, lgamma, digamma and trigamma take their asymptotic series. */
const double asym_from = 12.0;
/* Above this, the Bessel functions take theirs (truncation below 2e-18). */
const double bessel_asym_from = 20.0;

template <int N> double poly_highest_first(const double (&c)[N], double t)
{
    double p = c[0];
    for (int i = 1; i < N; i++)
        p = p * t + c[i];
    return p;
}

/* sum_k c[k] u^k, lowest power first. */
template <int N> double series(const double (&c)[N], double u)
{
    double p = c[N - 1];
    for (int i = N - 2; i >= 0; i--)
        p = p * u + c[i];
    return p;
}

bool is_nan(double x) { return x != x; }

double abs_value(double x) { return velmora_from_bits(velmora_bits(x) & 0x7fffffffffffffffULL); }

/* The integer nearest to y, |y| < 2^52: adding 2^52 leaves no fraction bits,
 * and subtracting it again is exact. */
double nearest_integer(double y)
{
    const double shift = 0x1p52;
    return y >= 0 ? (y + shift) - shift : -((-y + shift) - shift);
}

/* sin(pi r) and cos(pi r) for |r| <= 1/2; pi r itself is never rounded. */
void sincospi_half(double r, double *sin_out, double *cos_out)
{
    const double a = abs_value(r);
    const bool fold = a > 0.25;
    const double b = fold ? 0.5 - a : a;   /* exact: a in [1/4, 1/2] */
    const double b2 = b * b;
    const double s = b * series(sinpi_taylor, b2);
    const double c = series(cospi_taylor, b2);
    const double sin_a = fold ? c : s;
    *sin_out = r < 0 ? -sin_a : sin_a;
    *cos_out = fold ? s : c;
}

/* log(k) - digamma(k) > 0, without the cancellation of the two logs for
 * large k, and its derivative 1/k - trigamma(k) < 0. */
void log_minus_digamma(double k, double *value, double *slope)
{
    if (k >= asym_from) {
        const double w = 1.0 / k;
        const double w2 = w * w;
        *value = 0.5 * w + w2 * series(digamma_asym, w2);
        *slope = -(w2 * (0.5 + w * series(trigamma_asym, w2)));
        return;
    }
    if (k >= 1.0) {
        /* Fitted on pieces: log k and digamma k would cancel to a few bits. */
        int i = 0;
        while (k >= log_minus_digamma_upper[i])
            i++;
        const double t = (k - log_minus_digamma_mid[i]) / log_minus_digamma_width[i];   /* exact */
        *value = poly_highest_first(log_minus_digamma_fit[i], t);
    } else {
        *value = core_log(k) - core_digamma(k);
    }
    *slope = 1.0 / k - core_trigamma(k);
}

/* 1 - A(x) for 1 <= x < bessel_asym_from, fitted on pieces: 1 - I1/I0 from
 * the series would lose the bits that A shares with 1. */
double bessel_complement_fitted(double x)
{
    int i = 0;
    while (x >= bessel_complement_upper[i])
        i++;
    const double t = (x - bessel_complement_mid[i]) / bessel_complement_width[i];   /* exact */
    return poly_highest_first(bessel_complement_fit[i], t);
}

/* I0(x) - 1 and I1(x) / (x/2) by their power series in z = x^2/4, for
 * 0 <= x < bessel_asym_from: all terms positive, about 40 of them at most. */
void bessel_series(double x, double *i0_minus_1, double *i1_over_half_x)
{
    const double z = 0.25 * (x * x);
    double t = 1.0, s0 = 0.0, s1 = 1.0;
    for (int k = 1; k <= 80; k++) {
        const double kd = (double) k;
        t = t * (z / (kd * kd));
        /* The I1 term from the same I0 term: their rounding errors then
         * largely cancel in the ratio I1/I0. */
        s0 += t;
        s1 += t / (kd + 1.0);
        if (t <= (1.0 + s0) * 0x1p-60)
            break;
    }
    *i0_minus_1 = s0;
    *i1_over_half_x = s1;
}

/* For x >= bessel_asym_from: the sums S0 = I0 sqrt(2 pi x) e^-x - 1 and
 * D = (I0 - I1) sqrt(2 pi x) e^-x, so that A = 1 - D / (1 + S0). */
void bessel_asym(double x, double *s0, double *d)
{
    const double u = 1.0 / x;
    *s0 = u * series(bessel_i0_asym, u);
    *d = u * series(bessel_i0_minus_i1_asym, u);
}

/* 1 - A(x) for x >= 0, accurate where A is near 1 (large x). */
double bessel_ratio_complement(double x)
{
    if (x < 1.0)
        return 1.0 - core_bessel_ratio_i1_i0(x);
    if (x < bessel_asym_from)
        return bessel_complement_fitted(x);
    if (x == inf)
        return 0.0;
    double s0, d;
    bessel_asym(x, &s0, &d);
    return d / (1.0 + s0);
}

/* A'(x) = 1 - A^2 - A/x for x >= 0, from the sums above where the three
 * terms would cancel (large x). */
double bessel_ratio_slope(double x)
{
    if (x < bessel_asym_from) {
        double i0m1, i1h;
        bessel_series(x, &i0m1, &i1h);
        const double a_over_x = 0.5 * i1h / (1.0 + i0m1);
        const double a = x * a_over_x;
        return (1.0 - a * a) - a_over_x;
    }
    /* A = 1 - C with C = D(u) / T(u), u = 1/x, T = 1 + S0: dA/dx = u^2 dC/du. */
    const double u = 1.0 / x;
    double dt = 0.0, dd = 0.0;
    for (int k = (int) (sizeof bessel_i0_asym / sizeof *bessel_i0_asym); k >= 1; k--) {
        dt = dt * u + (double) k * bessel_i0_asym[k - 1];
        dd = dd * u + (double) k * bessel_i0_minus_i1_asym[k - 1];
    }
    double s0, d;
    bessel_asym(x, &s0, &d);
    const double t = 1.0 + s0;
    return (u * u) * ((dd * t - d * dt) / (t * t));
}

/* Newton's iteration on an increasing g with g(lo) <= 0 <= g(hi), kept inside
 * the bracket, which shrinks to the side of each iterate: a step that would
 * leave it, or a slope that is not a positive number, is replaced by
 * bisection. Returns after a step below 2^-51 relative, a bracket of one or
 * two ulps, or 100 iterations. */
typedef void (*increasing_fn)(double x, double target, double *value, double *slope);

double bracketed_newton(increasing_fn g, double target, double lo, double hi, double x)
{
    for (int it = 0; it < 100; it++) {
        double value, slope;
        g(x, target, &value, &slope);
        if (value == 0.0)
            return x;
        if (value < 0.0)
            lo = x;
        else
            hi = x;
        double next = x - value / slope;
        if (!(next > lo && next < hi))
            next = lo + 0.5 * (hi - lo);
        if (abs_value(next - x) <= 0x1p-51 * abs_value(x) || !(next > lo && next < hi))
            return next;
        x = next;
    }
    return x;
}

/* 1/(log k - digamma k) - 1/s: nearly linear in k (between k and 2k + 1/6),
 * so Newton converges in a few steps at any scale. */
void gamma_shape_equation(double k, double inv_s, double *value, double *slope)
{
    double f, df;
    log_minus_digamma(k, &f, &df);
    *value = 1.0 / f - inv_s;
    *slope = -df / (f * f);
}

/* A(kappa) - rbar, increasing and nearly linear for small kappa. */
void vonmises_equation_small(double kappa, double rbar, double *value, double *slope)
{
    *value = core_bessel_ratio_i1_i0(kappa) - rbar;
    *slope = bessel_ratio_slope(kappa);
}

/* 1/(1 - A(kappa)) - 1/(1 - rbar) for rbar >= 1/2: nearly linear for large
 * kappa (about 2 kappa), and 1 - rbar is exact there. */
void vonmises_equation_large(double kappa, double inv_gap, double *value, double *slope)
{
    const double c = bessel_ratio_complement(kappa);
    *value = 1.0 / c - inv_gap;
    *slope = bessel_ratio_slope(kappa) / (c * c);
}

double lgamma_positive(double x)
{
    if (x < 0.5)
        return x * poly_highest_first(lgamma_near1, x) - core_log(x);
    if (x < 1.5) {
        const double t = x - 1.0;   /* exact */
        /* + 0.0 makes lgamma(1) +0 rather than -0 * gamma. */
        return t * poly_highest_first(lgamma_near1, t) + 0.0;
    }
    if (x < 2.5) {
        const double t = x - 2.0;   /* exact */
        return t * poly_highest_first(lgamma_near2, t);
    }
    if (x < asym_from) {
        /* lgamma(x) = lgamma(y) + log(y (y+1) ... (x-1)), y in [1.5, 2.5);
         * every y - 1 here is exact. */
        double y = x, prod = 1.0;
        while (y >= 2.5) {
            y -= 1.0;
            prod *= y;
        }
        return core_log(prod) + (y - 2.0) * poly_highest_first(lgamma_near2, y - 2.0);
    }
    /* Stirling's series, written so that no intermediate overflows before
     * the result does. */
    const double w = 1.0 / x;
    const double tail = w * series(stirling, w * w);
    return (x - 0.5) * (core_log(x) - 1.0) + (half_log_2pi_minus_half + tail);
}

double digamma_positive(double x)
{
    if (x < 1.0) {
        /* digamma(x) = digamma(1 + x) - 1/x, with 1 + x never formed. */
        const double root_minus_1 = digamma_root_hi - 1.0;   /* exact */
        const double t = (x - root_minus_1) - digamma_root_lo;
        return t * poly_highest_first(digamma_near_root, x - 0.5) - 1.0 / x;
    }
    if (x < 2.0) {
        const double t = (x - digamma_root_hi) - digamma_root_lo;
        return t * poly_highest_first(digamma_near_root, x - 1.5);
    }
    if (x < asym_from) {
        /* digamma(x) = digamma(y) + 1/y + ... + 1/(x-1), y in [1, 2). */
        double y = x, sum = 0.0;
        while (y >= 2.0) {
            y -= 1.0;
            sum += 1.0 / y;
        }
        return digamma_positive(y) + sum;
    }
    const double w = 1.0 / x;
    const double w2 = w * w;
    return core_log(x) - (0.5 * w + w2 * series(digamma_asym, w2));
}

double trigamma_positive(double x)
{
    /* trigamma(x) = 1/x^2 + 1/(x+1)^2 + ... + trigamma(x + n): positive
     * terms only, largest first. */
    double sum = 0.0;
    while (x < asym_from) {
        sum += 1.0 / (x * x);
        x += 1.0;
    }
    const double w = 1.0 / x;
    const double w2 = w * w;
    return sum + (w + w2 * (0.5 + w * series(trigamma_asym, w2)));
}

/* For x < 0 not an integer, |x| < 2^52: r = x - nearest integer, so that
 * sin(pi x) = +-sin(pi r) and cot(pi x) = cot(pi r). */
double reduce_negative(double x) { return x - nearest_integer(x); }

/* x < 0, or +-0. */
double lgamma_nonpositive(double x)
{
    if (x == 0.0 || x == -inf || x <= -0x1p52)
        return inf;
    if (x > -0x1p-56)
        return -core_log(-x);   /* the next term, -gamma x, is below 2^-60 of it */
    const double r = reduce_negative(x);
    if (r == 0.0)
        return inf;
    double s, c;
    sincospi_half(r, &s, &c);
    /* Gamma(x) Gamma(-x) = -pi / (x sin(pi x)). */
    return log_pi - core_log(abs_value(x * s)) - lgamma_positive(-x);
}

}  // namespace

double core_log1p(double x)
{
    if (is_nan(x))
        return x;
    if (!(x > -1.0))
        return x == -1.0 ? -inf : nan_value;
    const double y = 1.0 + x;
    if (y == 1.0)
        return x;
    if (y == inf)
        return inf;
    /* log(y) * x / (y - 1) corrects for the rounding of 1 + x (y - 1 is exact
     * where it matters, y in [1/2, 2]). */
    return core_log(y) * (x / (y - 1.0));
}

double core_lgamma(double x)
{
    if (is_nan(x))
        return x;
    if (x == inf)
        return inf;
    return x > 0.0 ? lgamma_positive(x) : lgamma_nonpositive(x);
}

double core_digamma(double x)
{
    if (is_nan(x))
        return x;
    if (x > 0.0)
        return x == inf ? inf : digamma_positive(x);
    if (x == 0.0 || x == -inf || x <= -0x1p52)
        return nan_value;
    const double r = reduce_negative(x);
    if (r == 0.0)
        return nan_value;
    double s, c;
    sincospi_half(r, &s, &c);
    /* digamma(x) = digamma(-x) - 1/x - pi cot(pi x). */
    return (digamma_positive(-x) - 1.0 / x) - pi_value * (c / s);
}

double core_trigamma(double x)
{
    if (is_nan(x))
        return x;
    if (x > 0.0)
        return x == inf ? 0.0 : trigamma_positive(x);
    if (x == 0.0 || x == -inf || x <= -0x1p52)
        return inf;
    const double r = reduce_negative(x);
    if (r == 0.0)
        return inf;
    double s, c;
    sincospi_half(r, &s, &c);
    /* trigamma(x) = pi^2 / sin^2(pi x) - trigamma(-x) + 1/x^2. */
    return (pi_squared / (s * s) - trigamma_positive(-x)) + 1.0 / (x * x);
}

double core_log_bessel_i0(double x)
{
    if (is_nan(x))
        return x;
    x = abs_value(x);
    if (x == inf)
        return inf;
    if (x < bessel_asym_from) {
        double i0m1, i1h;
        bessel_series(x, &i0m1, &i1h);
        return core_log1p(i0m1);
    }
    double s0, d;
    bessel_asym(x, &s0, &d);
    return (x - 0.5 * (log_2pi + core_log(x))) + core_log1p(s0);
}

double core_bessel_ratio_i1_i0(double x)
{
    if (is_nan(x))
        return x;
    const double a = abs_value(x);
    double ratio;
    if (a < 1.0) {
        double i0m1, i1h;
        bessel_series(a, &i0m1, &i1h);
        ratio = (0.5 * a) * i1h / (1.0 + i0m1);
    } else {
        ratio = 1.0 - bessel_ratio_complement(a);
    }
    return x < 0.0 ? -ratio : ratio;
}

double gamma_shape_from_log_ratio(double s)
{
    if (is_nan(s))
        return s;
    if (s <= 0.0)
        return inf;
    if (s == inf)
        return 0.0;
    /* 1/(2k) < log k - digamma k < 1/k brackets the root. */
    const double lo = 0.5 / s;
    if (lo == inf)
        return inf;
    double hi = 1.0 / s;
    if (hi == inf)
        hi = std::numeric_limits<double>::max();
    /* A close start (Choi and Wette's approximation), moved into the bracket. */
    const double sm3 = s - 3.0;
    double k = ((3.0 - s) + std::sqrt(sm3 * sm3 + 24.0 * s)) / (12.0 * s);
    if (!(k > lo && k < hi))
        k = lo + 0.5 * (hi - lo);
    return bracketed_newton(gamma_shape_equation, 1.0 / s, lo, hi, k);
}

double vonmises_concentration(double rbar)
{
    if (is_nan(rbar))
        return rbar;
    if (rbar < 0.0)
        return nan_value;
    if (rbar == 0.0)
        return 0.0;
    if (rbar >= 1.0)
        return inf;
    /* kappa/(1 + sqrt(1 + kappa^2)) <= A(kappa) <= kappa/2 gives the bracket. */
    const double gap = 1.0 - rbar;
    const double lo = 2.0 * rbar;
    const double hi = 2.0 * rbar / (gap * (1.0 + rbar));
    /* A close start (Banerjee and others' approximation), moved into it. */
    double kappa = rbar * (2.0 - rbar * rbar) / (gap * (1.0 + rbar));
    if (!(kappa > lo && kappa < hi))
        kappa = lo + 0.5 * (hi - lo);
    if (rbar < 0.5)
        return bracketed_newton(vonmises_equation_small, rbar, lo, hi, kappa);
    return bracketed_newton(vonmises_equation_large, 1.0 / gap, lo, hi, kappa);
}

double student_t_df_update(double c, double nu_prev)
{
    if (is_nan(c))
        return c;
    if (is_nan(nu_prev))
        return nu_prev;
    if (nu_prev <= 0.0)
        return nan_value;
    double prev_term = 0.0, unused;
    if (nu_prev != inf)
        log_minus_digamma(0.5 * (nu_prev + 1.0), &prev_term, &unused);
    const double s = (-1.0 - c) + prev_term;
    return 2.0 * gamma_shape_from_log_ratio(s);
}
