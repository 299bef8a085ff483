; The Windows per-user installer: the launcher in %LOCALAPPDATA%\NAME with its
; modules folder, started now and at every sign-in (the user's Run key), and
; an uninstaller listed in the user's installed apps. It never asks for
; administrator rights, and refuses to run with them. Installing again
; upgrades in place and keeps the installed modules.
;
;   setup.exe [/S] [/D=DIR]      install (or upgrade) and start; /S: silently.
;                                A DIR not named NAME gets a NAME folder inside.
;   uninstall.exe [/S]           stop it and remove everything the install added
;
; Built by packaging/windows/CMakeLists.txt:
;   makensis -DNAME=... -DVERSION=1.2.3 -DVERSION_QUAD=1.2.3.0 -DPUBLISHER=...
;            -DLAUNCHER_EXE=... -DLICENSE_FILE=... -DNOTICES_FILE=... -DTRUST_ROOT=...
;            -DTARGET=x86-unicode|amd64-unicode [-DUSER_IDENTITY] -DOUTFILE=... installer.nsi
;
; USER_IDENTITY: the launcher makes a TLS identity of the user's own at its
; first start; the installer adds its CA to the user's trusted root CAs (the
; CurrentUser Root store, which Chrome and Edge use; Windows asks the user to
; confirm) and the uninstaller removes it again.

Unicode true
Target ${TARGET}
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

; What the user's browser must trust; the finish page and the details say it.
!ifdef USER_IDENTITY
!define TRUST_TEXT "Web pages reach ${NAME} over a secure connection to this computer, vouched for by a certificate authority made for you alone, which can vouch only for this computer's own addresses. It is now among your trusted root CAs, which Chrome and Edge use; uninstalling removes it."
!else
!define TRUST_TEXT "Web pages reach ${NAME} over a secure connection to this computer. Your browser accepts it only when it trusts the certificate authority $\"${TRUST_ROOT}$\", which issued the certificate of ${NAME}. This installer does not add it to any browser: your vendor tells you how, or does it for you."
!endif
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Written into every folder this setup makes: what tells the uninstaller, and
; a later install, that the folder and what the launcher made in it are ours.
!define RECORD "install-record.txt"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"

Name "${NAME}"
OutFile "${OUTFILE}"
; An upgrade goes where the last install went.
InstallDir "$LOCALAPPDATA\${NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

!define MUI_LICENSEPAGE_TEXT_BOTTOM "${NAME} is under the Apache License 2.0. The libraries built into it, and their licences, are listed in THIRD-PARTY-NOTICES.txt, installed beside it."
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${TRUST_TEXT}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${NAME} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; The launcher has no window and no way to be asked to end: its processes are
; found by their executable's full path and terminated. Processes the user may
; not open (another user's, an elevated one) are left alone.
;   $R0: the executable, or a folder ending in "\" for every executable under
;   it; $R2: 1 to end the processes, 0 to count them
;   $R1 (out): how many ran it
!macro LAUNCHER_PROCESSES UN
Function ${UN}LauncherProcesses
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $R1 0
  ; The path as the system reports images: full, without "." or "..".
  System::Call 'kernel32::GetFullPathNameW(w R0, i ${NSIS_MAX_STRLEN}, w .r8, p 0) i .r0'
  ${If} $0 = 0
    StrCpy $8 $R0
  ${EndIf}
  ; A folder: its length, to compare the start of each image's path.
  StrCpy $9 ""
  StrCpy $0 $8 1 -1
  ${If} $0 == "\"
    StrLen $9 $8
  ${EndIf}
  System::Alloc 65536
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i 65536, *i .r2) i .r0'
  ${If} $0 <> 0
    IntOp $2 $2 / 4
    StrCpy $3 0
    ${While} $3 < $2
      IntOp $4 $3 * 4
      IntPtrOp $4 $1 + $4
      System::Call '*$4(i .r5)'
      ; PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE
      System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r5) p .r6'
      ${If} $6 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r7, *i ${NSIS_MAX_STRLEN}) i .r0'
        ; StrCmp compares without regard to case, as Windows names files.
        ${If} $9 != ""
        ${AndIf} $0 <> 0
          StrCpy $7 $7 $9
        ${EndIf}
        ${If} $0 <> 0
        ${AndIf} $7 == $8
          IntOp $R1 $R1 + 1
          ${If} $R2 = 1
            System::Call 'kernel32::TerminateProcess(p r6, i 0)'
            System::Call 'kernel32::WaitForSingleObject(p r6, i 10000)'
          ${EndIf}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r6)'
      ${EndIf}
      IntOp $3 $3 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $1
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro LAUNCHER_PROCESSES ""
!insertmacro LAUNCHER_PROCESSES "un."

; Whether this setup made the folder $R0, so that what the launcher keeps in
; its generic folders (modules, identity) may go: the folder holds our
; record, or (an install from before the record) it is the folder the apps
; list names, named NAME and with the launcher in it.
;   $R1 (out): 1 when it is ours
!macro OWN_FOLDER UN
Function ${UN}OwnFolder
  Push $0
  Push $1
  StrCpy $R1 0
  ${If} ${FileExists} "$R0\${RECORD}"
    StrCpy $R1 1
  ${Else}
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    Call ${UN}NamedFolder
    StrCpy $1 $R1
    StrCpy $R1 0
    ${If} $1 = 1
    ${AndIf} $0 == $R0
    ${AndIf} ${FileExists} "$R0\launcher.exe"
      StrCpy $R1 1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; $R0: a folder; $R1 (out): 1 when its last part is NAME (as Windows
; compares names, regardless of case).
Function ${UN}NamedFolder
  Push $0
  Push $1
  Push $2
  StrCpy $R1 0
  StrLen $0 "${NAME}"
  IntOp $0 0 - $0
  StrCpy $1 $R0 "" $0
  IntOp $0 $0 - 1
  StrCpy $2 $R0 1 $0
  ${If} $1 == "${NAME}"
  ${AndIf} $2 == "\"
    StrCpy $R1 1
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro OWN_FOLDER ""
!insertmacro OWN_FOLDER "un."

; The install always gets a folder of its own: one the user chose that is not
; named NAME gets a NAME folder inside, so that nothing of the install mixes
; with what was there.
Function OwnFolderName
  Push $0
  Push $R0
  Push $R1
  StrCpy $0 $INSTDIR 1 -1
  ${If} $0 == "\"
    StrCpy $INSTDIR $INSTDIR -1
  ${EndIf}
  StrCpy $R0 $INSTDIR
  Call NamedFolder
  ${If} $R1 = 0
    StrCpy $INSTDIR "$INSTDIR\${NAME}"
  ${EndIf}
  Pop $R1
  Pop $R0
  Pop $0
FunctionEnd

; $R1 (out): 1 when $INSTDIR may take the install: it is not there yet, is
; empty, or is ours (an upgrade). A folder named NAME that another program
; filled is not: its modules and identity would be taken for ours.
Function UsableFolder
  Push $0
  Push $R0
  StrCpy $R0 $INSTDIR
  Call OwnFolder
  ${If} $R1 = 0
    ${DirState} "$INSTDIR" $0
    ${If} $0 <> 1
      StrCpy $R1 1
    ${EndIf}
  ${EndIf}
  Pop $R0
  Pop $0
FunctionEnd

Function DirectoryLeave
  Call OwnFolderName
  Call UsableFolder
  ${If} $R1 = 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "$INSTDIR holds files of another program. Choose another folder: ${NAME} is installed into a folder of its own." /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

; Refuses to go on when run elevated on purpose. Installing, "Run as
; administrator" would start the launcher elevated, serving web pages and
; loading downloaded modules with every right; installing or uninstalling, it
; may even be another account, whose profile and trusted root CAs are not the
; user's. TokenElevationTypeFull means a lesser token exists, so the run was
; elevated on purpose; with UAC off there is none, and the launcher runs as
; the user's sign-in starts it anyway. Wine gives every process that type and
; has nothing lesser, so the check stays off there unless a test build turns
; it on.
!macro REFUSE_ELEVATED WHAT
  StrCpy $1 1
!ifndef ELEVATION_CHECK_UNDER_WINE
  System::Call 'kernel32::GetModuleHandleW(w "ntdll.dll") p .r0'
  System::Call 'kernel32::GetProcAddress(p r0, m "wine_get_version") p .r0'
  ${If} $0 P<> 0
    StrCpy $1 0
  ${EndIf}
!endif
  ${If} $1 = 1
    ; TOKEN_QUERY; TokenElevationType (18): 2 is TokenElevationTypeFull.
    System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
    ${If} $1 <> 0
      System::Call 'advapi32::GetTokenInformation(p r0, i 18, *i .r2, i 4, *i .r3) i .r1'
      System::Call 'kernel32::CloseHandle(p r0)'
      ${If} $1 <> 0
      ${AndIf} $2 = 2
        MessageBox MB_ICONSTOP|MB_OK "${WHAT} must not run as administrator: ${NAME} is for your own account alone, and would run with administrator rights. Start it again without $\"Run as administrator$\"." /SD IDOK
        SetErrorLevel 2
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  !insertmacro REFUSE_ELEVATED "This setup"
  Call OwnFolderName
FunctionEnd

Function un.onInit
  !insertmacro REFUSE_ELEVATED "The uninstaller of ${NAME}"
FunctionEnd

;   $R0: the CA certificate file; $R2: 1 to add it to the user's Root store,
;   0 to remove it from there; $R4: the store provider, 10 (the system store,
;   as Windows wants) or 13 (its registry part: under Wine only a removal
;   there lasts). $R1 (out): 1 when done; for a removal also 2 when that
;   certificate is not there, 0 when it is and stays (the user answered No).
;   Either way 3 when the file is no certificate, 4 when the store cannot be
;   opened. The certificate is found as the exact one in the file, never by
;   its name, which another install may share.
!macro USER_ROOT_STORE UN
Function ${UN}UserRootStore
  Push $0
  Push $1
  Push $2
  StrCpy $R1 3
  ; The certificate from its file, PEM or DER: CERT_QUERY_OBJECT_FILE,
  ; CERT_QUERY_CONTENT_FLAG_CERT, CERT_QUERY_FORMAT_FLAG_ALL.
  System::Call 'crypt32::CryptQueryObject(i 1, w R0, i 2, i 14, i 0, p 0, p 0, p 0, p 0, p 0, *p .r0) i .r1'
  ${If} $1 <> 0
    StrCpy $R1 4
    ; CERT_SYSTEM_STORE_CURRENT_USER
    System::Call 'crypt32::CertOpenStore(p R4, i 0, p 0, i 0x10000, w "Root") p .r1'
    ${If} $1 P<> 0
      StrCpy $R1 0
      ${If} $R2 = 1
        ; CERT_STORE_ADD_REPLACE_EXISTING
        System::Call 'crypt32::CertAddCertificateContextToStore(p r1, p r0, i 3, p 0) i .R1'
      ${Else}
        ; X509_ASN_ENCODING | PKCS_7_ASN_ENCODING (0x10001), CERT_FIND_EXISTING (0xD0000)
        System::Call 'crypt32::CertFindCertificateInStore(p r1, i 65537, i 0, i 851968, p r0, p 0) p .r2'
        ${If} $2 P<> 0
!ifdef CA_REMOVAL_REFUSED
          ; A test build: the store answers as when the user says No.
          System::Call 'crypt32::CertFreeCertificateContext(p r2)'
          StrCpy $R1 0
!else
          System::Call 'crypt32::CertDeleteCertificateFromStore(p r2) i .R1'
!endif
        ${Else}
          StrCpy $R1 2
        ${EndIf}
      ${EndIf}
      System::Call 'crypt32::CertCloseStore(p r1, i 0)'
    ${EndIf}
    System::Call 'crypt32::CertFreeCertificateContext(p r0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

; Removes the CA certificate in the file $R0 from the user's trusted root CAs.
;   $R1 (out): 1 when it is not there any more (or never was), 0 when it
;   stays (the user answered No, or the store failed), 3 when the file is no
;   certificate.
!macro REMOVE_USER_ROOT UN
Function ${UN}RemoveUserRoot
  Push $0
  Push $R2
  Push $R4
  StrCpy $R2 0
  StrCpy $R4 10
  Call ${UN}UserRootStore
  StrCpy $0 $R1
  ${If} $0 = 1
  ${OrIf} $0 = 2
    StrCpy $0 1
    ; Under Wine the removal above does not last; on Windows it is gone by
    ; now and this finds nothing. Refused here too, it stays.
    StrCpy $R4 13
    Call ${UN}UserRootStore
    ${If} $R1 = 0
      StrCpy $0 0
    ${EndIf}
  ${ElseIf} $0 = 4
    StrCpy $0 0
  ${EndIf}
  StrCpy $R1 $0
  Pop $R4
  Pop $R2
  Pop $0
FunctionEnd
!macroend
!ifdef USER_IDENTITY
!insertmacro USER_ROOT_STORE ""
!insertmacro USER_ROOT_STORE "un."
!insertmacro REMOVE_USER_ROOT ""
!insertmacro REMOVE_USER_ROOT "un."
!endif

Section "Install"
  ; /D= and the directory page both end here.
  Call OwnFolderName
  Call UsableFolder
  ${If} $R1 = 0
    MessageBox MB_ICONSTOP|MB_OK "$INSTDIR holds files of another program. Choose another folder: ${NAME} is installed into a folder of its own." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  ; Installing into another folder than last time moves the install: the
  ; earlier one is removed with its own uninstaller, which waits with _?=.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    StrCpy $R0 $0
    Call OwnFolder
    ${If} $R1 = 1
      DetailPrint "Removing the earlier install in $0."
      ExecWait '"$0\uninstall.exe" /S _?=$0' $1
      ; 1: it kept its CA, which the user still trusts, and itself to
      ; remove it later.
      ${If} $1 = 1
        DetailPrint "The earlier install's certificate authority stays among your trusted root CAs: $0\uninstall.exe removes it."
      ${Else}
        Delete "$0\uninstall.exe"
        RMDir "$0"
      ${EndIf}
    ${Else}
      ; An install from before installs had folders of their own, into a
      ; folder that held other things: its generic folders may not be its.
      StrCpy $R0 "$0\launcher.exe"
      StrCpy $R2 1
      Call LauncherProcesses
      StrCpy $R0 "$0\launcher.updates\"
      Call LauncherProcesses
      Delete "$0\launcher.exe"
      Delete "$0\uninstall.exe"
      Delete "$0\launcher.lock"
      Delete "$0\LICENSE.txt"
      Delete "$0\THIRD-PARTY-NOTICES.txt"
      DetailPrint "Removed the earlier ${NAME} from $0. Its folders there (modules, identity, launcher.updates) stay: that folder was not made for it alone."
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; An upgrade: the running executable cannot be replaced. The starter goes
  ; first, so that it starts nothing again, then the launcher it runs, which
  ; may be a version staged by an update and would otherwise go on serving.
  StrCpy $R0 "$INSTDIR\launcher.exe"
  StrCpy $R2 1
  Call LauncherProcesses
  StrCpy $3 $R1
  StrCpy $R0 "$INSTDIR\launcher.updates\"
  Call LauncherProcesses
  IntOp $3 $3 + $R1
  ; The launcher's path again, for the check that it keeps running.
  StrCpy $R0 "$INSTDIR\launcher.exe"
  ${If} $3 > 0
    DetailPrint "Stopped the running ${NAME}."
  ${EndIf}
  ; The installed version runs: versions an update staged for the earlier
  ; install go (this install's rollout number and record serial stay).
  RMDir /r "$INSTDIR\launcher.updates"

  ClearErrors
  File "/oname=launcher.exe" "${LAUNCHER_EXE}"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP|MB_OK "Could not write $INSTDIR\launcher.exe." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!ifdef USER_IDENTITY
  ; The new launcher reads the stored certificates' dates: in their last
  ; year, or when the identity is damaged or lacks its key, it goes, with its
  ; CA, and the launcher started below makes a new one.
  ; A CA the user still trusts keeps its files: they are what finds it in
  ; the store again.
  ExecWait '"$INSTDIR\launcher.exe" --check-identity' $0
  ${If} $0 = 10
    StrCpy $R1 1
    ${If} ${FileExists} "$INSTDIR\identity\ca.pem"
      StrCpy $R0 "$INSTDIR\identity\ca.pem"
      Call RemoveUserRoot
      ${If} $R1 = 3
        DetailPrint "The old CA certificate, $INSTDIR\identity\ca.pem, is damaged: if a ${NAME} CA from before is among your trusted root CAs, remove it there."
        StrCpy $R1 1
      ${EndIf}
      ; The launcher's path again, for the check that it keeps running.
      StrCpy $R0 "$INSTDIR\launcher.exe"
    ${EndIf}
    ${If} $R1 = 1
      RMDir /r "$INSTDIR\identity"
      DetailPrint "Made the TLS identity anew: the one there was near its end, damaged or incomplete."
    ${Else}
      MessageBox MB_ICONEXCLAMATION|MB_OK "The TLS identity of ${NAME} is near its end or damaged, but its certificate authority stays among your trusted root CAs (you answered No, or Windows could not remove it). The identity is kept as it is; run this setup again to renew it." /SD IDOK
      SetErrorLevel 1
    ${EndIf}
  ${EndIf}
!endif
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES_FILE}"
  CreateDirectory "$INSTDIR\modules"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  FileOpen $0 "$INSTDIR\${RECORD}" w
  FileWrite $0 "${NAME} ${VERSION} is installed in this folder, which its setup made. uninstall.exe removes it.$\r$\n"
  FileClose $0

  WriteRegStr HKCU "${RUN_KEY}" "${NAME}" '"$INSTDIR\launcher.exe"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; It ends at once only when none of its ports can be opened.
  Exec '"$INSTDIR\launcher.exe"'
  Sleep 1000
  StrCpy $R2 0
  Call LauncherProcesses
  ${If} $R1 = 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "${NAME} is installed, but it did not keep running: are ports 25945-25949 all taken by other programs?" /SD IDOK
    SetErrorLevel 1
  ${Else}
    DetailPrint "${NAME} ${VERSION} runs now, and starts at every sign-in."
  ${EndIf}

!ifdef USER_IDENTITY
  ; The identity the launcher made at its first start (or kept from an
  ; earlier install): its CA goes into this user's trusted root CAs.
  StrCpy $0 0
  ${DoUntil} ${FileExists} "$INSTDIR\identity\ca.pem"
    ${If} $0 >= 50
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $0 $0 + 1
  ${Loop}
  StrCpy $R0 "$INSTDIR\identity\ca.pem"
  StrCpy $R2 1
  StrCpy $R4 10
  Call UserRootStore
  ${If} $R1 = 1
    DetailPrint "Your browsers trust ${NAME} through your trusted root CAs."
  ${Else}
    MessageBox MB_ICONEXCLAMATION|MB_OK "${NAME} is installed, but its certificate authority is not among your trusted root CAs: web pages cannot reach it. Run this setup again to add it." /SD IDOK
    SetErrorLevel 1
  ${EndIf}
!else
  DetailPrint "${TRUST_TEXT}"
!endif
SectionEnd

; The launcher keeps partial downloads in its private folder in the user's
; temporary directory, launcher-SID (the user's security identifier): all of
; it goes, since what is in it is of use to the launcher alone.
Function un.RemoveDownloads
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 ""
  ; TOKEN_QUERY of this process's token; its TokenUser (1) starts with the SID's address.
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
  ${If} $1 <> 0
    System::Alloc 1024
    Pop $1
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r1, i 1024, *i .r2) i .r2'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $2 <> 0
      System::Call '*$1(p .r2)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r2, *p .r2) i .r0'
      ${If} $0 <> 0
        System::Call '*$2(&w${NSIS_MAX_STRLEN} .r3)'
        System::Call 'kernel32::LocalFree(p r2)'
      ${EndIf}
    ${EndIf}
    System::Free $1
  ${EndIf}
  ${If} $3 != ""
  ${AndIf} ${FileExists} "$TEMP\launcher-$3\*.*"
    RMDir /r "$TEMP\launcher-$3"
    DetailPrint "Removed the partial downloads in $TEMP\launcher-$3."
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "Uninstall"
  StrCpy $R0 "$INSTDIR\launcher.exe"
  StrCpy $R2 1
  Call un.LauncherProcesses
  StrCpy $R0 "$INSTDIR\launcher.updates\"
  Call un.LauncherProcesses

  ; In a folder this setup did not make, modules\ and identity\ may be
  ; another program's: only the install's own files go.
  StrCpy $R0 $INSTDIR
  Call un.OwnFolder
  StrCpy $6 $R1
  ; 1 when the CA stays trusted, and with it what removes it later.
  StrCpy $7 0
!ifdef USER_IDENTITY
  ${If} $6 = 1
  ${AndIf} ${FileExists} "$INSTDIR\identity\ca.pem"
    StrCpy $R0 "$INSTDIR\identity\ca.pem"
    Call un.RemoveUserRoot
    ${If} $R1 = 1
      DetailPrint "Removed the certificate authority of ${NAME} from your trusted root CAs."
    ${ElseIf} $R1 = 3
      DetailPrint "$INSTDIR\identity\ca.pem is damaged: if a ${NAME} CA is among your trusted root CAs, remove it there."
    ${Else}
      StrCpy $7 1
    ${EndIf}
  ${EndIf}
!endif

  ; Gone already when an uninstall before kept the CA.
  ClearErrors
  Delete "$INSTDIR\launcher.exe"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "$INSTDIR\launcher.exe"
    MessageBox MB_ICONSTOP|MB_OK "Could not remove $INSTDIR\launcher.exe: is it still running?" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${If} $6 = 1
    RMDir /r "$INSTDIR\modules"
    RMDir /r "$INSTDIR\modules.updates"
    RMDir /r "$INSTDIR\modules.staging"
    ${If} $7 = 0
      RMDir /r "$INSTDIR\identity"
    ${EndIf}
    ; Versions updates staged, and what the launcher keeps beside its modules.
    RMDir /r "$INSTDIR\launcher.updates"
    Delete "$INSTDIR\manifest-serial"
    Delete "$INSTDIR\launcher-record-serial"
    Delete "$INSTDIR\rollout-number"
  ${Else}
    DetailPrint "$INSTDIR was not made by this setup: its folders (modules, identity, launcher.updates) stay."
  ${EndIf}
  ; The lock a running launcher holds; it ended above.
  Delete "$INSTDIR\launcher.lock"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Call un.RemoveDownloads
  ; Another install may have taken the apps entry and the Run value since.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
  ${OrIf} $0 == ""
    DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
    ${If} $7 = 0
      DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
  ${EndIf}
  ${If} $7 = 1
    DetailPrint "Kept $INSTDIR\identity\ca.pem and the uninstaller: the certificate authority stays among your trusted root CAs."
    MessageBox MB_ICONEXCLAMATION|MB_OK "${NAME} is removed, but its certificate authority is still among your trusted root CAs: you answered No, or Windows could not remove it. Kept to remove it later: $INSTDIR\identity\ca.pem and this uninstaller, which your installed apps still list. Uninstall ${NAME} again to remove it." /SD IDOK
    SetErrorLevel 1
  ${Else}
    Delete "$INSTDIR\${RECORD}"
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}
  RMDir "$INSTDIR"
SectionEnd
