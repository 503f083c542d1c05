"""A host in Python that loads the agent's library the usual way (ctypes), with the argument
and result types of its C header, and prints what each call gave ("name: result" lines).

    py_host.py LIBRARY LOGPATH
"""
import ctypes
import os
import sys

lib = ctypes.CDLL(sys.argv[1])
libc = ctypes.CDLL(None)
i64, i32, text = ctypes.c_int64, ctypes.c_int32, ctypes.c_char_p

lib.DevicesConInfo.argtypes = [ctypes.c_char_p, i64]
lib.DevicesConInfo.restype = i64
lib.DevicesConInfo_ForceRetest.argtypes = [i64]
lib.DevicesConInfo_ForceRetest.restype = i64
lib.VantadLib_KeySave.argtypes = [text, text]
lib.VantadLib_KeySave.restype = i64
lib.VantadLib_KeyRead.argtypes = [text]
lib.VantadLib_KeyRead.restype = ctypes.c_void_p  # freed with the C library's free
lib.VantadLib_Pelto_Test_Connection.argtypes = [text, i64, i64]
lib.VantadLib_Pelto_Test_Connection.restype = i64
lib.VantadLib_Init.argtypes = [text]
lib.VantadLib_Init.restype = None
lib.VantadLib_LicInit.argtypes = [i64, i64, text, text]
lib.VantadLib_LicInit.restype = None
lib.VantadLib_Init_Server.argtypes = []
lib.VantadLib_LicSet.argtypes = [ctypes.c_void_p]
lib.teste_cb_main.argtypes = []
lib.Zmq_start.argtypes = []
lib.SleepMs.argtypes = [i32]
libc.free.argtypes = [ctypes.c_void_p]


def say(*parts):
    # One write per line: the agent's threads log to the same file, and a line written in
    # pieces (print writes each argument apart when unbuffered) can have a log line inside it.
    os.write(1, (" ".join(str(p) for p in parts) + "\n").encode())


def key_read(key):
    p = lib.VantadLib_KeyRead(key)
    value = ctypes.string_at(p)
    libc.free(p)
    return value


lib.VantadLib_LicInit(-(2**63), 2**63 - 1, "100 001 294".encode(), "Café".encode())
lib.VantadLib_Init(sys.argv[2].encode())
lib.VantadLib_LicSet(None)
lib.SleepMs(-5)
say("keysave:", lib.VantadLib_KeySave(b"k", b"v"))
say("keyread:", key_read(b"k"))
say("keyread_null:", key_read(None))
say("pelto:", lib.VantadLib_Pelto_Test_Connection(b"127.0.0.1:1", 77, 0))
buf = ctypes.create_string_buffer(1 << 20)
say("devicesconinfo:", lib.DevicesConInfo(buf, 2**63 - 1), repr(buf.value))
say("forceretest:", lib.DevicesConInfo_ForceRetest(-(2**63)))
say("done")
os._exit(0)  # the agent's threads run until the process ends
