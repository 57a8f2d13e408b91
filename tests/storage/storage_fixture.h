#pragma once
// The storage tests' helpers now live in tests/support; this name stays for the tests that
// still include it.
#include "tests/storage/piece_store_internals.h"
#include "tests/support/store_fixture.h"
#include "tests/support/test_data.h"
#include "tests/support/test_torrent.h"
