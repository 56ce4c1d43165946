' The usual card session with the VB.NET declarations: open the reader, find
' the card, load a key, read a block, debit a purse, show an error text, close.
'
'   Sample.exe 3      the reader on COM3
'
' Build: vbc /out:Sample.exe Sample.vb NativeMethods.g.vb, with icrw.dll
' beside Sample.exe, or in its x86\ and x64\ folders (the release bundle's
' layout): LoadForProcess below loads the one that matches the process.
Imports System
Imports System.IO
Imports System.Runtime.InteropServices
Imports System.Text
Imports Icrw

Module Sample

    <DllImport("kernel32", CharSet:=CharSet.Unicode, SetLastError:=True)>
    Private Function LoadLibraryW(ByVal path As String) As IntPtr
    End Function

    ' A 64-bit process needs x64\icrw.dll, a 32-bit one x86\icrw.dll; once
    ' one is loaded, every DllImport("icrw") binds to it.
    Private Sub LoadForProcess()
        If Environment.OSVersion.Platform <> PlatformID.Win32NT Then Return
        Dim folder As String = If(IntPtr.Size = 8, "x64", "x86")
        Dim path As String = System.IO.Path.Combine(AppDomain.CurrentDomain.BaseDirectory, folder, "icrw.dll")
        If File.Exists(path) AndAlso LoadLibraryW(path) = IntPtr.Zero Then
            Throw New DllNotFoundException("cannot load " & path)
        End If
    End Sub

    ' The message of the last call, decoded from GBK (code page 936).
    Private Function LastMessage(ByRef errorNumber As Integer) As String
        Dim buffer(IcrwBufferSize.getwyicerror_message - 1) As Byte
        errorNumber = NativeMethods.getwyicerror(buffer)
        Dim length As Integer = Array.IndexOf(buffer, CByte(0))
        If length < 0 Then length = buffer.Length
        Return Encoding.GetEncoding(936).GetString(buffer, 0, length)
    End Function

    Private Sub Check(ByVal what As String, ByVal result As Integer)
        If result = 0 Then Return
        Dim errorNumber As Integer
        Dim text As String = LastMessage(errorNumber)
        NativeMethods.close_reader()
        Throw New ApplicationException(String.Format("{0} failed: error {1}, {2}", what, errorNumber, text))
    End Sub

    Private Function Hex(ByVal data As Byte(), ByVal count As Integer) As String
        Return BitConverter.ToString(data, 0, count).Replace("-", "")
    End Function

    Function Main(ByVal args As String()) As Integer
        Dim port As Integer = If(args.Length > 0, Integer.Parse(args(0)), 1)
        Const sector As Integer = 4
        Dim key As Byte() = {&HFF, &HFF, &HFF, &HFF, &HFF, &HFF}
        Try
            LoadForProcess()
            Dim clock(IcrwBufferSize.get_time_out - 1) As Byte
            NativeMethods.get_time(clock)
            Check("open_reader", NativeMethods.open_reader(port, Encoding.ASCII.GetString(clock, 0, 14)))
            Console.WriteLine("reader opened on COM{0}", port)

            Dim serial(IcrwBufferSize.opencard_out - 1) As Byte
            Check("opencard", NativeMethods.opencard(serial))
            Console.WriteLine("card serial number: {0}", Hex(serial, 5))

            Check("loadkey", NativeMethods.loadkey(0, sector, key))
            Dim block(IcrwBufferSize.readblock_out - 1) As Byte
            Check("readblock", NativeMethods.readblock(0, IcrwConstants.ICRW_BLOCKS_PER_SECTOR * sector, block))
            Console.WriteLine("block 16: {0}", Hex(block, IcrwConstants.ICRW_BLOCK_SIZE))

            Dim value As Integer
            Check("check_purse", NativeMethods.check_purse(0, sector, 0, value))
            Console.WriteLine("purse of sector 4: {0}", value)
            Check("decrement_purse", NativeMethods.decrement_purse(0, sector, 10, value))
            Console.WriteLine("after a debit of 10: {0}", value)

            ' Sector 5 has no key loaded: the card refuses, getwyicerror says why.
            If NativeMethods.readblock(0, 20, block) <> 0 Then
                Dim errorNumber As Integer
                Dim text As String = LastMessage(errorNumber)
                Console.WriteLine("block 20 without its key: error {0}, {1}", errorNumber, text)
            End If

            Check("closecard", NativeMethods.closecard())
            Check("close_reader", NativeMethods.close_reader())
            Console.WriteLine("reader closed")
            Return 0
        Catch e As ApplicationException
            Console.Error.WriteLine(e.Message)
            Return 1
        End Try
    End Function

End Module
