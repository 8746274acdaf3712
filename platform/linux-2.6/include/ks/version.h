/*
 * Which 2.6 release the stand-in headers describe.
 *
 * The build passes KS_VERSION_CODE, encoded like KERNEL_VERSION(2,6,x).
 * Headers switch on it with KS_SINCE/KS_BEFORE so that an interface is
 * present exactly in the releases that had it; where the release that
 * added or removed a name is uncertain, the narrower range is taken, so
 * that code which builds here also builds on the real release.
 */
#ifndef _KS_VERSION_H
#define _KS_VERSION_H

#ifndef KS_VERSION_CODE
#error "the 2.6 stand-in needs -DKS_VERSION_CODE=<KERNEL_VERSION(2,6,x)>"
#endif

#define KS_KV(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define KS_SINCE(a, b, c) (KS_VERSION_CODE >= KS_KV(a, b, c))
#define KS_BEFORE(a, b, c) (KS_VERSION_CODE < KS_KV(a, b, c))

#if KS_BEFORE(2, 6, 8) || !KS_BEFORE(2, 6, 27)
#error "the stand-in describes 2.6.8 to 2.6.26"
#endif

#endif
