#pragma once
// STUB: replaced by the packet codec.
