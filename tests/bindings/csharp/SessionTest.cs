// The C# binding against the real library and the simulated reader.
//
//   mono SessionTest.exe DEVICE
// DEVICE is the pseudo-terminal of a fresh icrw-sim (default card). The
// environment variable ICRW_EXPORTS lists the functions the library exports;
// every declaration of NativeMethods must bind exactly when its function is
// among them. ICRW_SIM names icrw-sim, which the card events' check starts
// itself, to drive its field. Prints "ok NAME" or "FAIL NAME: why" per check and exits 1
// when any check failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Icrw;

static class SessionTest
{
    static int failed;
    static readonly byte[] DefaultKey = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    static HashSet<string> exports;

    static void Check(string name, bool condition, string why = "")
    {
        if (!condition)
            failed++;
        Console.WriteLine(condition ? "ok   {0}" : "FAIL {0}: {1}", name, why);
    }

    static void Equal<T>(string name, T want, T got)
    {
        Check(name, Equals(want, got), string.Format("wanted {0}, got {1}", want, got));
    }

    static void Run(string name, Action body)
    {
        try
        {
            body();
        }
        catch (Exception error)
        {
            Check(name, false, error.GetType().Name + ": " + error.Message);
        }
    }

    // Runs body, which must fail with an IcrwException, and returns it.
    static IcrwException Failure(string name, Action body)
    {
        try
        {
            body();
        }
        catch (IcrwException error)
        {
            return error;
        }
        Check(name, false, "no IcrwException");
        return null;
    }

    static int Main(string[] args)
    {
        string device = args[0];
        exports = new HashSet<string>((Environment.GetEnvironmentVariable("ICRW_EXPORTS") ?? "")
            .Split(new[] { ' ', '\n' }, StringSplitOptions.RemoveEmptyEntries));
        Run("declarations", Declarations);
        Run("conversions", Conversions);
        Run("session", () => Session(device));
        Run("card refusals", () => Refusals(device));
        Run("link failure", LinkFailure);
        Run("card events", CardEvents);
        Console.WriteLine(failed == 0 ? "csharp: all checks passed" : "csharp: " + failed + " checks failed");
        return failed == 0 ? 0 : 1;
    }

    // A simulator of its own, whose field the check drives through its
    // standard input; each control line is carried out once its status
    // line has come back.
    sealed class Field : IDisposable
    {
        readonly Process sim;
        public readonly string Device;
        public readonly string Folder;

        public Field(string program)
        {
            Folder = Path.Combine(Path.GetTempPath(), "icrw-cs-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(Folder);
            var start = new ProcessStartInfo(program, "--card " + Path.Combine(Folder, "card.img"))
            {
                UseShellExecute = false, RedirectStandardInput = true, RedirectStandardOutput = true,
            };
            sim = Process.Start(start);
            Device = sim.StandardOutput.ReadLine();
        }

        public void Control(string line)
        {
            sim.StandardInput.WriteLine(line);
            sim.StandardInput.WriteLine("status");
            sim.StandardInput.Flush();
            sim.StandardOutput.ReadLine();
        }

        // The default card with serial number 0A0B0C0D0E.
        public string OtherCard()
        {
            string path = Path.Combine(Folder, "other.img");
            var text = new StringBuilder("block 00 0A0B0C0D0E0E696372772D73696D2121\n");
            for (int b = 1; b < 64; b++)
                text.AppendFormat("block {0:D2} {1}\n", b, b % 4 == 3 ? "FFFFFFFFFFFFFF078069FFFFFFFFFFFF" : new string('0', 32));
            text.Append("pro-balance 10000\n");
            File.WriteAllText(path, text.ToString());
            return path;
        }

        public void Dispose()
        {
            sim.StandardInput.Close();
            if (!sim.WaitForExit(10000))
                sim.Kill();
            Directory.Delete(Folder, true);
        }
    }

    // Taps of 150 ms, 300 ms apart, then a swap: every arrival and every
    // leaving once, in order, while calls of the reader go on meanwhile.
    static void CardEvents()
    {
        string program = Environment.GetEnvironmentVariable("ICRW_SIM");
        if (string.IsNullOrEmpty(program))
        {
            Check("card events: ICRW_SIM names the simulator", false, "ICRW_SIM is not set");
            return;
        }
        var seen = new List<string>();
        using (var field = new Field(program))
        {
            field.Control("remove");
            using (var reader = new IcrwReader(2, field.Device))
            {
                reader.CardArrived += (sender, e) => { lock (seen) seen.Add("+" + IcrwReader.ToHex(e.Serial)); };
                reader.CardRemoved += (sender, e) => { lock (seen) seen.Add("-" + IcrwReader.ToHex(e.Serial)); };
                Thread.Sleep(100);
                Equal("a call while the watch waits", "494352570100", IcrwReader.ToHex(reader.ReaderInfo()));
                for (int i = 0; i < 3; i++)
                {
                    field.Control("present");
                    Thread.Sleep(150);
                    field.Control("remove");
                    Thread.Sleep(300);
                }
                field.Control("present");
                Thread.Sleep(200);
                field.Control("swap " + field.OtherCard());
                Thread.Sleep(200);
                field.Control("remove");
                // Only a hang reaches the bound.
                for (int waited = 0; waited < 10000; waited += 50)
                {
                    lock (seen)
                        if (seen.Count >= 10)
                            break;
                    Thread.Sleep(50);
                }
            }
        }
        string want = string.Join(" ", Enumerable.Repeat("+1A2B3C4D5E -1A2B3C4D5E", 4)) + " +0A0B0C0D0E -0A0B0C0D0E";
        lock (seen)
            Equal("every tap once, a swap as leave and arrive", want, string.Join(" ", seen));
    }

    // Every DllImport binds exactly when the library exports its entry point:
    // a misspelt or missing name is found here, not at the first call.
    static void Declarations()
    {
        var methods = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Select(m => new { Method = m, Import = m.GetCustomAttribute<DllImportAttribute>() })
            .Where(m => m.Import != null && m.Import.Value == NativeMethods.Library).ToList();
        var wrong = new List<string>();
        foreach (var m in methods)
        {
            bool binds = true;
            try
            {
                Marshal.Prelink(m.Method);
            }
            catch (EntryPointNotFoundException)
            {
                binds = false;
            }
            if (binds != exports.Contains(m.Import.EntryPoint))
                wrong.Add(m.Import.EntryPoint + (binds ? " binds but is not exported" : " does not bind"));
            if (m.Import.CallingConvention != CallingConvention.StdCall)
                wrong.Add(m.Import.EntryPoint + " is not stdcall");
        }
        Check("every declaration binds to its export", wrong.Count == 0 && methods.Count >= 68,
            methods.Count + " declarations; " + string.Join(", ", wrong));
    }

    // Byte arrays, ANSI strings and out integers cross the boundary as the
    // header describes them.
    static void Conversions()
    {
        uint value;
        Equal("hextoulong result", 0, NativeMethods.hextoulong("1A2B", out value));
        Equal("hextoulong reads the leading bytes", 0x1A2B0000u, value);
        var text = new byte[2 * 3 + 1];
        NativeMethods.asciitohex(new byte[] { 0x00, 0xAB, 0x7F }, 3, text);
        Equal("asciitohex into a byte buffer", "00AB7F", Encoding.ASCII.GetString(text, 0, 6));
        var bytes = new byte[IcrwBufferSize.longtoascii_out];
        NativeMethods.longtoascii(-2, bytes);
        Equal("longtoascii least significant first", "FEFFFFFF", IcrwReader.ToHex(bytes));
        Equal("clock text of 14 digits", 14, IcrwReader.GetTime().Length);
    }

    static void Session(string device)
    {
        using (var reader = new IcrwReader(1, device))
        {
            Equal("reader information", "494352570100", IcrwReader.ToHex(reader.ReaderInfo()));
            Equal("serial number", "1A2B3C4D5E", IcrwReader.ToHex(reader.OpenCard()));

            // Sector 0 holds the directory, 1 and 2 application 0001, 3 block 12, 4 the purse.
            for (int sector = 0; sector <= 4; sector++)
                reader.LoadKey(KeyType.A, sector, DefaultKey);
            var data = Enumerable.Range(0, 16).Select(i => (byte)(0xA0 + i)).ToArray();
            reader.WriteBlock(12, data);
            Equal("block 12 reads back what was written", IcrwReader.ToHex(data), IcrwReader.ToHex(reader.ReadBlock(12)));

            reader.WriteFile("0001", "01", 14, Encoding.ASCII.GetBytes("Hello"));
            Equal("file bytes across a block border", "Hello", Encoding.ASCII.GetString(reader.ReadFile("0001", "01", 14, 5)));

            Equal("purse of sector 4", 1000, reader.CheckPurse(4));
            Equal("debit answers the new value", 990, reader.DebitPurse(4, 10));
            Equal("backup keeps the old value", 1000, reader.CheckPurse(4, KeyType.A, true));
            reader.RestorePurse(4);
            Equal("restore undoes the debit", 1000, reader.CheckPurse(4));

            Equal("CPU card balance", 10000, reader.CpuBalance("1001"));
            byte[] select = reader.CpuCommand(new byte[] { 0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x01 });
            Equal("APDU with zero bytes gets 90 00", "9000", IcrwReader.ToHex(select));
            Equal("SAM answer to reset", "3B0449435257", IcrwReader.ToHex(reader.SamReset()));
            reader.CloseCard();
            reader.Close();
            reader.Dispose();
        }
        // A closed reader released its port: the same port opens again.
        using (var again = new IcrwReader(1, device))
            Equal("reopened after close", "1A2B3C4D5E", IcrwReader.ToHex(again.OpenCard()));
    }

    // The exception of each kind of failure: reader status and message.
    static void Refusals(string device)
    {
        bool statusExported = exports.Contains("icrw_last_reader_status");
        using (var reader = new IcrwReader(1, device))
        {
            reader.OpenCard();
            reader.LoadKey(KeyType.A, 4, DefaultKey);
            var cases = new[]
            {
                new { Name = "no key for the sector", Call = (Action)(() => reader.ReadBlock(20)),
                      Number = IcrwConstants.ICRW_E_AUTHENTICATION, Text = "卡片认证失败。", Status = (int?)IcrwConstants.ICRW_READER_AUTH_FAILED,
                      English = "the card refused the key" },
                new { Name = "debit beyond the purse", Call = (Action)(() => reader.DebitPurse(4, 5000)),
                      Number = 30, Text = "钱包金额不足。", Status = (int?)0xA0, English = "not enough value in the purse" },
                new { Name = "block number refused", Call = (Action)(() => reader.ReadBlock(64)),
                      Number = 10004, Text = "参数2错误。", Status = (int?)null, English = "argument 2 refused" },
            };
            foreach (var c in cases)
            {
                IcrwException error = Failure(c.Name, c.Call);
                if (error == null)
                    continue;
                Equal(c.Name + ": error number", c.Number, error.ErrorNumber);
                Equal(c.Name + ": GBK message decoded", c.Text, error.ReaderMessage);
                Equal(c.Name + ": result", 1, error.Result);
                Equal(c.Name + ": reader status", statusExported ? c.Status : null, error.ReaderStatus);
                Equal(c.Name + ": refused argument", c.Number == 10004, error.IsRefusedArgument);
                if (exports.Contains("icrw_last_explanation"))
                {
                    var english = new byte[IcrwConstants.ICRW_EXPLANATION_SIZE];
                    int length = NativeMethods.icrw_last_explanation(english, english.Length);
                    Equal(c.Name + ": English of the last status", c.English, Encoding.ASCII.GetString(english, 0, Math.Max(length, 0)));
                    var alone = new byte[IcrwConstants.ICRW_EXPLANATION_SIZE];
                    Equal(c.Name + ": English of the number", length, NativeMethods.icrw_error_explanation(c.Number, alone, alone.Length));
                }
            }
            try
            {
                reader.LoadKey(KeyType.A, 4, new byte[5]);
                Check("short key refused before the call", false, "no exception");
            }
            catch (ArgumentException)
            {
                Check("short key refused before the call", true);
            }
        }
    }

    static void LinkFailure()
    {
        IcrwException error = Failure("missing device", () => new IcrwReader(2, "/nonexistent/icrw-tty").Dispose());
        if (error == null)
            return;
        Equal("missing device: link failure", true, error.IsLinkFailure);
        Equal("missing device: error number", 10019, error.ErrorNumber);
        Equal("missing device: port message", "端口2打开错误。", error.ReaderMessage);
    }
}
