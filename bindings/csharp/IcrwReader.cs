// IcrwReader: the icrw library as a .NET object, over NativeMethods.
//
// One IcrwReader is one open reader: the constructor opens it (setting its
// clock), Dispose closes it. Methods take and return bytes; every failure
// throws an IcrwException with the error number and the message of the
// library, decoded from GBK (code page 936). The library keeps one
// connection per process, so use one reader at a time; its calls are
// serialised, and the last status (behind each IcrwException) belongs to
// the thread that made the call.
//
// Card events: CardArrived and CardRemoved are raised, in order, on a
// thread the reader owns, from the library's waits (icrw_wait_card,
// icrw_wait_removal) on a second thread it owns; both start with the first
// handler added and end at Dispose. The waits go on while a handler runs,
// so no tap is missed between two events; a call of the reader (from a
// handler or any thread) cancels the wait under way and runs at once, and
// the watch goes on after it.
//
// On Mono the GBK decoder comes with the I18N CJK assembly (Debian:
// libmono-i18n-cjk4.0-cil). On .NET Core and .NET 5 or later, register the
// code pages once before the first failure:
// Encoding.RegisterProvider(CodePagesEncodingProvider.Instance).
using System;
using System.Collections.Concurrent;
using System.Text;
using System.Threading;

namespace Icrw
{
    public enum KeyType
    {
        A = 0,
        B = 1,
    }

    // A failed call: the C function, its result (1 a refusal or a failure
    // status of the reader, -1 a failure of the serial link), the error
    // number and message of getwyicerror, and the reader's status byte
    // when the library can tell it.
    public class IcrwException : Exception
    {
        public IcrwException(string function, int result, int errorNumber, string readerMessage, int? readerStatus)
            : base(string.Format("{0}: {1} (error {2})", function, readerMessage, errorNumber))
        {
            Function = function;
            Result = result;
            ErrorNumber = errorNumber;
            ReaderMessage = readerMessage;
            ReaderStatus = readerStatus;
        }

        public string Function { get; private set; }
        public int Result { get; private set; }
        public int ErrorNumber { get; private set; }
        public string ReaderMessage { get; private set; }

        // The reader's status byte (0..255) of the failed command's answer;
        // null when the command got no answer (a refused argument, a link
        // failure) or the library does not export icrw_last_reader_status.
        public int? ReaderStatus { get; private set; }

        public bool IsLinkFailure
        {
            get { return Result < 0; }
        }

        // The library refused argument 1..5 before sending anything.
        public bool IsRefusedArgument
        {
            get { return ErrorNumber >= IcrwConstants.ICRW_E_ARGUMENT1 && ErrorNumber <= IcrwConstants.ICRW_E_ARGUMENT5; }
        }
    }

    // A card that came into the field or left it: its serial number.
    public sealed class CardEventArgs : EventArgs
    {
        public CardEventArgs(byte[] serial)
        {
            Serial = serial;
        }

        public byte[] Serial { get; private set; }
    }

    public sealed class IcrwReader : IDisposable
    {
        // The serial number: the byte form's buffer without its zero byte.
        const int SerialSize = IcrwBufferSize.opencard_out - 1;
        // The waits' own results, and the session the reader's calls are on.
        const int WaitCancelled = IcrwConstants.ICRW_WAIT_CANCELLED;
        const int WaitOtherCard = IcrwConstants.ICRW_WAIT_OTHER_CARD;
        const int DefaultSession = 0;
        // After a wait that failed (the link), the next starts this much later.
        const int WatchBackoffMs = 1000;
        readonly object gate = new object();
        readonly object handlers = new object();
        int pausing;
        volatile bool stopping;
        Thread watcher;
        Thread dispatcher;
        BlockingCollection<Action> raised;
        EventHandler<CardEventArgs> arrived;
        EventHandler<CardEventArgs> removed;
        static bool? hasReaderStatus;
        static Encoding gbk;
        bool open;

        // The DLL of the process's bitness is loaded before any call, the
        // static ones (GetTime, LastMessage) included.
        static IcrwReader()
        {
            NativeMethods.LoadForProcess();
        }

        // Opens the reader on COM port (1..256). device: on Linux, the serial
        // device that port stands for (/dev/ttyUSB0); by default COM n is
        // /dev/ttyS<n-1>. On Windows leave it null and give the COM number.
        public IcrwReader(int port, string device = null)
        {
            if (device != null && NativeMethods.icrw_map_port(port, device) != 0)
                throw new ArgumentException(string.Format("cannot map port {0} to {1}", port, device));
            string clock = GetTime();
            try
            {
                Check("open_reader", NativeMethods.open_reader(port, clock));
            }
            catch (IcrwException error)
            {
                // A failure answer of the reader leaves the port open; a port
                // that was already open belongs to another reader object.
                if (error.Result > 0 && error.ErrorNumber != IcrwConstants.ICRW_E_ALREADY_OPEN)
                    NativeMethods.close_reader();
                throw;
            }
            open = true;
        }

        // The current local time as the library's clock text (14 digits).
        public static string GetTime()
        {
            var text = new byte[IcrwBufferSize.get_time_out];
            Check("get_time", NativeMethods.get_time(text));
            return Ascii(text);
        }

        // Message (decoded) and error number of the library's last call.
        public static string LastMessage(out int errorNumber)
        {
            var message = new byte[IcrwBufferSize.getwyicerror_message];
            errorNumber = NativeMethods.getwyicerror(message);
            return Gbk(message);
        }

        public byte[] ReaderInfo()
        {
            var info = new byte[IcrwBufferSize.getreaderinfo_out];
            Call("getreaderinfo", () => NativeMethods.getreaderinfo(info));
            return Slice(info, 0, 6);
        }

        public void Beep(int count, int duration)
        {
            Call("beep_command", () => NativeMethods.beep_command(count, duration));
        }

        // Selects the card in the field; returns its 5-byte serial number.
        public byte[] OpenCard()
        {
            var serial = new byte[IcrwBufferSize.opencard_out];
            Call("opencard", () => NativeMethods.opencard(serial));
            return Slice(serial, 0, SerialSize);
        }

        public void CloseCard()
        {
            Call("closecard", () => NativeMethods.closecard());
        }

        // Loads a 6-byte key for sector (key number) 0..15 into the reader.
        public void LoadKey(KeyType type, int sector, byte[] key)
        {
            RequireLength(key, IcrwBufferSize.loadkey_key, "key");
            Call("loadkey", () => NativeMethods.loadkey((int)type, sector, key));
        }

        public byte[] ReadBlock(int block, KeyType type = KeyType.A)
        {
            var data = new byte[IcrwBufferSize.readblock_out];
            Call("readblock", () => NativeMethods.readblock((int)type, block, data));
            return Slice(data, 0, IcrwConstants.ICRW_BLOCK_SIZE);
        }

        public void WriteBlock(int block, byte[] data, KeyType type = KeyType.A)
        {
            RequireLength(data, IcrwBufferSize.writeblock_data, "data");
            Call("writeblock", () => NativeMethods.writeblock((int)type, block, data));
        }

        // count bytes at offset of file fileId (2 hex digits) of application
        // appId (4 hex digits).
        public byte[] ReadFile(string appId, string fileId, int offset, int count)
        {
            var data = new byte[Math.Max(count, 0) + 1];
            Call("readfile", () => NativeMethods.readfile(appId, fileId, offset, count, data));
            return Slice(data, 0, Math.Max(count, 0));
        }

        public void WriteFile(string appId, string fileId, int offset, byte[] data)
        {
            Call("writefile", () => NativeMethods.writefile(appId, fileId, offset, data.Length, data));
        }

        // The value of the purse of sector (its backup with backup = true).
        public int CheckPurse(int sector, KeyType type = KeyType.A, bool backup = false)
        {
            int value = 0;
            Call("check_purse", () => NativeMethods.check_purse((int)type, sector, backup ? 1 : 0, out value));
            return value;
        }

        // Debits the purse of sector by amount; returns the new value.
        public int DebitPurse(int sector, int amount, KeyType type = KeyType.A)
        {
            int value = 0;
            Call("decrement_purse", () => NativeMethods.decrement_purse((int)type, sector, amount, out value));
            return value;
        }

        // Copies the backup back into the purse, undoing the last debit.
        public void RestorePurse(int sector, KeyType type = KeyType.A)
        {
            Call("restore_purse", () => NativeMethods.restore_purse((int)type, sector, 0));
        }

        // The balance of a CPU-card application (4 hex digits).
        public int CpuBalance(string appId)
        {
            int balance = 0;
            Call("progetbalance", () => NativeMethods.progetbalance(appId, out balance));
            return balance;
        }

        // APDU exchanges go through the hex forms: the byte forms end an APDU
        // at its first zero byte.
        public byte[] CpuCommand(byte[] apdu)
        {
            var answer = new byte[IcrwBufferSize.pro_command_h_out];
            Call("pro_command_h", () => NativeMethods.pro_command_h(ToHex(apdu), answer));
            return FromHex(Ascii(answer));
        }

        public byte[] SamCommand(byte[] apdu)
        {
            var answer = new byte[IcrwBufferSize.sam_command_h_out];
            Call("sam_command_h", () => NativeMethods.sam_command_h(ToHex(apdu), answer));
            return FromHex(Ascii(answer));
        }

        public byte[] SamReset()
        {
            var answer = new byte[IcrwBufferSize.sam_reset_h_out];
            Call("sam_reset_h", () => NativeMethods.sam_reset_h(answer));
            return FromHex(Ascii(answer));
        }

        // Closes the reader; the port is released whatever the reader
        // answers, and a failure answer is thrown.
        public void Close()
        {
            if (!open)
                return;
            open = false;
            Check("close_reader", NativeMethods.close_reader());
        }

        // Closes the reader without throwing; ends the card events first.
        public void Dispose()
        {
            StopWatching();
            if (!open)
                return;
            open = false;
            NativeMethods.close_reader();
        }

        // ---- card events ------------------------------------------------

        public event EventHandler<CardEventArgs> CardArrived
        {
            add { lock (handlers) { arrived += value; StartWatching(); } }
            remove { lock (handlers) { arrived -= value; } }
        }

        public event EventHandler<CardEventArgs> CardRemoved
        {
            add { lock (handlers) { removed += value; StartWatching(); } }
            remove { lock (handlers) { removed -= value; } }
        }

        // With the handlers lock held.
        void StartWatching()
        {
            if (watcher != null || stopping)
                return;
            raised = new BlockingCollection<Action>();
            dispatcher = new Thread(() => { foreach (Action raise in raised.GetConsumingEnumerable()) raise(); });
            dispatcher.IsBackground = true;
            dispatcher.Name = "icrw card events";
            dispatcher.Start();
            watcher = new Thread(Watch);
            watcher.IsBackground = true;
            watcher.Name = "icrw card watch";
            watcher.Start();
        }

        void StopWatching()
        {
            lock (handlers)
                stopping = true;
            if (watcher == null)
                return;
            // A cancel before the wait is under way is remembered by
            // nothing: cancel until the watch has ended.
            while (!watcher.Join(10))
                NativeMethods.icrw_wait_cancel(DefaultSession);
            raised.CompleteAdding();
            if (Thread.CurrentThread != dispatcher)
                dispatcher.Join();
        }

        // The watch: a card, its leaving, the next card, each wait without
        // a time-out; a call of the reader takes the gate from it (Pause).
        void Watch()
        {
            bool present = false;
            byte[] card = null;
            var serial = new byte[IcrwBufferSize.icrw_wait_card_serial];
            while (!stopping)
            {
                int result = -2;
                lock (gate)
                {
                    if (!stopping && Volatile.Read(ref pausing) == 0)
                        result = present ? NativeMethods.icrw_wait_removal(-1, serial)
                                         : NativeMethods.icrw_wait_card(-1, serial);
                }
                if (result == -2 || result == WaitCancelled)
                {
                    Thread.Sleep(1);   // the paused call takes the gate
                    continue;
                }
                if (result == 0 || result == WaitOtherCard)
                {
                    if (present)
                        Raise(removed, card);
                    present = result == 0 ? !present : true;
                    if (present)
                    {
                        card = FromHex(Ascii(serial));
                        Raise(arrived, card);
                    }
                    continue;
                }
                Thread.Sleep(WatchBackoffMs);
            }
        }

        void Raise(EventHandler<CardEventArgs> which, byte[] serial)
        {
            EventHandler<CardEventArgs> handler;
            lock (handlers)
                handler = which == arrived ? arrived : removed;
            if (handler == null)
                return;
            var args = new CardEventArgs(serial);
            raised.Add(() => handler(this, args));
        }

        // A call of the reader, with the watch's wait cancelled and kept
        // off the line until the call and its error query are done.
        void Call(string function, Func<int> call)
        {
            if (watcher == null)
            {
                Check(function, call());
                return;
            }
            Interlocked.Increment(ref pausing);
            try
            {
                while (!Monitor.TryEnter(gate, 10))
                    NativeMethods.icrw_wait_cancel(DefaultSession);
                try
                {
                    Check(function, call());
                }
                finally
                {
                    Monitor.Exit(gate);
                }
            }
            finally
            {
                Interlocked.Decrement(ref pausing);
            }
        }

        // Throws the library's last outcome when result is not 0.
        static void Check(string function, int result)
        {
            if (result == 0)
                return;
            // The status byte belongs to the last command: ask before anything else.
            int? status = ReaderStatus();
            int errorNumber;
            string message = LastMessage(out errorNumber);
            throw new IcrwException(function, result, errorNumber, message, status);
        }

        static int? ReaderStatus()
        {
            if (hasReaderStatus == false)
                return null;
            try
            {
                int status = NativeMethods.icrw_last_reader_status();
                hasReaderStatus = true;
                return status < 0 ? (int?)null : status;
            }
            catch (EntryPointNotFoundException)
            {
                hasReaderStatus = false;
                return null;
            }
        }

        static void RequireLength(byte[] data, int length, string name)
        {
            if (data == null || data.Length != length)
                throw new ArgumentException(string.Format("{0} must be {1} bytes", name, length), name);
        }

        static int TextLength(byte[] text)
        {
            int n = Array.IndexOf(text, (byte)0);
            return n < 0 ? text.Length : n;
        }

        static string Ascii(byte[] text)
        {
            return Encoding.ASCII.GetString(text, 0, TextLength(text));
        }

        static string Gbk(byte[] text)
        {
            if (gbk == null)
                gbk = Encoding.GetEncoding(936);
            return gbk.GetString(text, 0, TextLength(text));
        }

        static byte[] Slice(byte[] data, int start, int count)
        {
            var part = new byte[count];
            Array.Copy(data, start, part, 0, count);
            return part;
        }

        public static string ToHex(byte[] data)
        {
            var text = new StringBuilder(data.Length * 2);
            foreach (byte b in data)
                text.Append(b.ToString("X2"));
            return text.ToString();
        }

        public static byte[] FromHex(string text)
        {
            if (text.Length % 2 != 0)
                throw new FormatException("hex text of odd length");
            var data = new byte[text.Length / 2];
            for (int i = 0; i < data.Length; i++)
                data[i] = Convert.ToByte(text.Substring(2 * i, 2), 16);
            return data;
        }
    }
}
