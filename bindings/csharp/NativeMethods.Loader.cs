// Chooses the icrw library that matches the process before the first call.
//
// A 64-bit process cannot load a 32-bit DLL (BadImageFormatException), and
// DllImport("icrw") alone takes whichever icrw.dll it finds first. So on
// Windows this loads x64\icrw.dll or x86\icrw.dll from the folder of this
// assembly, by the bitness of the process; once a module named icrw.dll is
// loaded, every DllImport("icrw") binds to it. Without such a folder the
// ordinary search applies (icrw.dll beside the program, then the PATH). On
// other systems the runtime finds libicrw.so beside the program or on the
// library path (LD_LIBRARY_PATH), and nothing is loaded here.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Icrw
{
    public static partial class NativeMethods
    {
        static readonly object LoadLock = new object();
        static bool loadTried;

        static NativeMethods()
        {
            LoadForProcess();
        }

        // The folder of the release bundle that matches this process.
        public static string ArchitectureFolder
        {
            get { return IntPtr.Size == 8 ? "x64" : "x86"; }
        }

        // Loads icrw.dll from the bitness folder beside this assembly, on
        // Windows and once; returns the path loaded, or null when the
        // ordinary search is left to find the library.
        public static string LoadForProcess()
        {
            lock (LoadLock)
            {
                if (loadTried || Environment.OSVersion.Platform != PlatformID.Win32NT)
                    return null;
                loadTried = true;
                string path = Path.Combine(Path.Combine(AssemblyFolder(), ArchitectureFolder), "icrw.dll");
                if (!File.Exists(path))
                    return null;
                if (LoadLibraryW(path) == IntPtr.Zero)
                    throw new DllNotFoundException(string.Format(
                        "cannot load {0} (Windows error {1})", path, Marshal.GetLastWin32Error()));
                return path;
            }
        }

        static string AssemblyFolder()
        {
            string location = typeof(NativeMethods).Assembly.Location;
            return string.IsNullOrEmpty(location)
                ? AppDomain.CurrentDomain.BaseDirectory
                : Path.GetDirectoryName(location);
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);
    }
}
