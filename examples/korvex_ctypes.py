#!/usr/bin/env python3
"""korvex from Python through ctypes and the C interface (korvex_c.h):
archives two byte strings in memory, lists the archive and takes one
entry back out.

    python3 korvex_ctypes.py [path/to/libkorvex.so]

Without an argument the library is looked up as the system finds it.
"""
import ctypes
import ctypes.util
import sys

KORVEX_OK = 0


def load(path=None):
    name = path or ctypes.util.find_library("korvex")
    if not name:
        sys.exit("libkorvex not found: give its path")
    lib = ctypes.CDLL(name)
    c_void_pp = ctypes.POINTER(ctypes.c_void_p)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    signatures = {
        "korvex_version": (ctypes.c_char_p, []),
        "korvex_free": (None, [ctypes.c_void_p]),
        "korvex_options_new": (ctypes.c_void_p, []),
        "korvex_options_free": (None, [ctypes.c_void_p]),
        "korvex_options_set_level": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
        "korvex_result_new": (ctypes.c_void_p, []),
        "korvex_result_free": (None, [ctypes.c_void_p]),
        "korvex_result_reason": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]),
        "korvex_entries_new": (ctypes.c_void_p, []),
        "korvex_entries_free": (None, [ctypes.c_void_p]),
        "korvex_entries_add_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
        "korvex_create_to_memory": (ctypes.c_int, [ctypes.c_void_p, c_void_pp, size_p, ctypes.c_void_p, ctypes.c_void_p]),
        "korvex_input_memory": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_size_t]),
        "korvex_input_free": (None, [ctypes.c_void_p]),
        "korvex_list_archive": (ctypes.c_int, [ctypes.c_void_p, c_void_pp, ctypes.c_void_p, ctypes.c_void_p]),
        "korvex_list_free": (None, [ctypes.c_void_p]),
        "korvex_list_count": (ctypes.c_size_t, [ctypes.c_void_p]),
        "korvex_list_name": (ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_size_t]),
        "korvex_list_size": (ctypes.c_longlong, [ctypes.c_void_p, ctypes.c_size_t]),
        "korvex_extract_entry_to_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_void_pp, size_p,
                                                          ctypes.c_void_p, ctypes.c_void_p]),
    }
    for function, (restype, argtypes) in signatures.items():
        f = getattr(lib, function)
        f.restype, f.argtypes = restype, argtypes
    return lib


def check(lib, status, result):
    if status != KORVEX_OK:
        reason = ctypes.create_string_buffer(512)
        lib.korvex_result_reason(result, reason, len(reason))
        sys.exit("korvex failed (%d): %s" % (status, reason.value.decode(errors="replace")))


def main():
    lib = load(sys.argv[1] if len(sys.argv) > 1 else None)
    print(lib.korvex_version().decode())
    contents = {b"hello.txt": b"Hello from Python.\n" * 50, b"data/numbers.txt": b"".join(b"%d\n" % i for i in range(500))}

    entries, options, result = lib.korvex_entries_new(), lib.korvex_options_new(), lib.korvex_result_new()
    for name, data in contents.items():
        lib.korvex_entries_add_memory(entries, name, data, len(data))
    lib.korvex_options_set_level(options, 2)
    archive, size = ctypes.c_void_p(), ctypes.c_size_t()
    check(lib, lib.korvex_create_to_memory(entries, ctypes.byref(archive), ctypes.byref(size), options, result), result)
    total = sum(len(data) for data in contents.values())
    print("archived %d bytes into %d" % (total, size.value))

    archive_input = lib.korvex_input_memory(archive, size)
    listing = ctypes.c_void_p()
    check(lib, lib.korvex_list_archive(archive_input, ctypes.byref(listing), None, result), result)
    for i in range(lib.korvex_list_count(listing)):
        print("%8d  %s" % (lib.korvex_list_size(listing, i), lib.korvex_list_name(listing, i).decode()))
    lib.korvex_list_free(listing)

    out, out_size = ctypes.c_void_p(), ctypes.c_size_t()
    check(lib, lib.korvex_extract_entry_to_memory(archive_input, b"data/numbers.txt", ctypes.byref(out),
                                                  ctypes.byref(out_size), None, result), result)
    restored = ctypes.string_at(out, out_size.value)
    lib.korvex_free(out)
    if restored != contents[b"data/numbers.txt"]:
        sys.exit("data/numbers.txt came back different")
    print("data/numbers.txt came back whole")

    lib.korvex_input_free(archive_input)
    lib.korvex_free(archive)
    for free, handle in ((lib.korvex_result_free, result), (lib.korvex_options_free, options),
                         (lib.korvex_entries_free, entries)):
        free(handle)


if __name__ == "__main__":
    main()
