// The usual card session with IcrwReader: open the reader, find the card,
// load a key, read a block, debit a purse, show an error text, close.
//
//   Sample.exe 3               the reader on COM3 (Windows)
//   mono Sample.exe /dev/ttyUSB0   the reader on a serial device (Linux)
//
// Build: csc /out:Sample.exe Sample.cs IcrwReader.cs NativeMethods.g.cs NativeMethods.Loader.cs
// (mcs on Mono), with icrw.dll beside Sample.exe or in its x86\ and x64\
// folders (libicrw.so beside it or on LD_LIBRARY_PATH on Linux).
using System;
using Icrw;

static class Sample
{
    static readonly byte[] DefaultKey = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

    static int Main(string[] args)
    {
        int port = 1;
        string device = null;
        if (args.Length > 0 && !int.TryParse(args[0], out port))
        {
            port = 1;
            device = args[0];
        }
        try
        {
            using (var reader = new IcrwReader(port, device))
            {
                Console.WriteLine("reader opened on COM{0}{1}", port, device == null ? "" : " = " + device);
                Console.WriteLine("card serial number: {0}", IcrwReader.ToHex(reader.OpenCard()));

                const int sector = 4;
                reader.LoadKey(KeyType.A, sector, DefaultKey);
                Console.WriteLine("block 16: {0}", IcrwReader.ToHex(reader.ReadBlock(IcrwConstants.ICRW_BLOCKS_PER_SECTOR * sector)));

                Console.WriteLine("purse of sector {0}: {1}", sector, reader.CheckPurse(sector));
                Console.WriteLine("after a debit of 10: {0}", reader.DebitPurse(sector, 10));

                // Sector 5 has no key loaded: the card refuses, and the
                // exception carries the library's message.
                try
                {
                    reader.ReadBlock(20);
                }
                catch (IcrwException error)
                {
                    Console.WriteLine("block 20 without its key: error {0}, {1}{2}", error.ErrorNumber,
                        error.ReaderMessage,
                        error.ReaderStatus.HasValue ? string.Format(" (reader status {0:X2})", error.ReaderStatus) : "");
                }
                reader.CloseCard();
                reader.Close();
                Console.WriteLine("reader closed");
            }
            return 0;
        }
        catch (IcrwException error)
        {
            Console.Error.WriteLine("{0}{1}", error.Message, error.IsLinkFailure ? " (serial link)" : "");
            return 1;
        }
    }
}
