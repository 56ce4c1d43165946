Attribute VB_Name = "Sample"
' The usual card session with icrw.bas: open the reader, find the card, load
' a key, read a block, debit a purse, show an error text, close. Add icrw.bas
' and this module to a VB6 project, put icrw.dll (the 32-bit one, from x86\)
' beside the program or in the system's search path, and run Main.
Option Explicit

Private Const PORT_NUMBER As Long = 1
Private Const SECTOR As Long = 4

' A text the library wrote into a String buffer, cut at its first NUL.
Private Function CutText(ByVal buffer As String) As String
    Dim n As Long
    n = InStr(buffer, vbNullChar)
    If n > 0 Then CutText = Left$(buffer, n - 1) Else CutText = buffer
End Function

' The message of the last call. VB6 converts the bytes with the system's
' ANSI code page, which is GBK (936) on Chinese Windows.
Private Function LastMessage(ByRef errorNumber As Long) As String
    Dim buffer As String
    buffer = String$(ICRW_SIZE_GETWYICERROR_MESSAGE, vbNullChar)
    errorNumber = getwyicerror(buffer)
    LastMessage = CutText(buffer)
End Function

Private Function Check(ByVal what As String, ByVal result As Long) As Boolean
    Dim errorNumber As Long, text As String
    Check = (result = 0)
    If Not Check Then
        text = LastMessage(errorNumber)
        MsgBox what & " failed: error " & errorNumber & ", " & text
        close_reader
    End If
End Function

Public Sub Main()
    Dim clock As String, serial As String, block As String
    Dim key(0 To 5) As Byte, i As Long, value As Long
    Dim errorNumber As Long, report As String

    clock = String$(ICRW_SIZE_GET_TIME_OUT, vbNullChar)
    get_time clock
    If Not Check("open_reader", open_reader(PORT_NUMBER, CutText(clock))) Then Exit Sub

    serial = String$(ICRW_SIZE_OPENCARD_H_OUT, vbNullChar)
    If Not Check("opencard_h", opencard_h(serial)) Then Exit Sub
    report = "card serial number: " & CutText(serial) & vbCrLf

    For i = 0 To 5
        key(i) = &HFF
    Next i
    If Not Check("loadkey", loadkey(0, SECTOR, key(0))) Then Exit Sub
    block = String$(ICRW_SIZE_READBLOCK_H_OUT, vbNullChar)
    If Not Check("readblock_h", readblock_h(0, ICRW_BLOCKS_PER_SECTOR * SECTOR, block)) Then Exit Sub
    report = report & "block 16: " & CutText(block) & vbCrLf

    If Not Check("decrement_purse", decrement_purse(0, SECTOR, 10, value)) Then Exit Sub
    report = report & "purse after a debit of 10: " & value & vbCrLf

    ' Sector 5 has no key loaded: the card refuses, getwyicerror says why.
    If readblock_h(0, 20, block) <> 0 Then
        report = report & "block 20 without its key: " & LastMessage(errorNumber) & _
                 " (error " & errorNumber & ")" & vbCrLf
    End If

    closecard
    close_reader
    MsgBox report
End Sub
