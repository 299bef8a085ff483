; The Windows per-user installer: the launcher in %LOCALAPPDATA%\NAME with its
; modules folder, started now and at every sign-in (the user's Run key), and
; an uninstaller listed in the user's installed apps. It never asks for
; administrator rights. Installing again upgrades in place and keeps the
; installed modules.
;
;   setup.exe [/S] [/D=DIR]      install (or upgrade) and start; /S: silently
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

;   $R0: the CA certificate file; $R2: 1 to add it to the user's Root store,
;   0 to remove it from there; $R4: the store provider, 10 (the system store,
;   as Windows wants) or 13 (its registry part: under Wine only a removal
;   there lasts). $R1 (out): 1 when done.
!macro USER_ROOT_STORE UN
Function ${UN}UserRootStore
  Push $0
  Push $1
  Push $2
  StrCpy $R1 0
  ; The certificate from its file, PEM or DER: CERT_QUERY_OBJECT_FILE,
  ; CERT_QUERY_CONTENT_FLAG_CERT, CERT_QUERY_FORMAT_FLAG_ALL.
  System::Call 'crypt32::CryptQueryObject(i 1, w R0, i 2, i 14, i 0, p 0, p 0, p 0, p 0, p 0, *p .r0) i .r1'
  ${If} $1 <> 0
    ; CERT_SYSTEM_STORE_CURRENT_USER
    System::Call 'crypt32::CertOpenStore(p R4, i 0, p 0, i 0x10000, w "Root") p .r1'
    ${If} $1 P<> 0
      ${If} $R2 = 1
        ; CERT_STORE_ADD_REPLACE_EXISTING
        System::Call 'crypt32::CertAddCertificateContextToStore(p r1, p r0, i 3, p 0) i .R1'
      ${Else}
        ; X509_ASN_ENCODING | PKCS_7_ASN_ENCODING (0x10001), CERT_FIND_EXISTING (0xD0000)
        System::Call 'crypt32::CertFindCertificateInStore(p r1, i 65537, i 0, i 851968, p r0, p 0) p .r2'
        ${If} $2 P<> 0
          System::Call 'crypt32::CertDeleteCertificateFromStore(p r2) i .R1'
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
!ifdef USER_IDENTITY
!insertmacro USER_ROOT_STORE ""
!insertmacro USER_ROOT_STORE "un."
!endif

Section "Install"
  ; Installing into another folder than last time moves the install: the
  ; earlier one is removed with its own uninstaller, which waits with _?=.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    DetailPrint "Removing the earlier install in $0."
    ExecWait '"$0\uninstall.exe" /S _?=$0'
    Delete "$0\uninstall.exe"
    RMDir "$0"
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
  ExecWait '"$INSTDIR\launcher.exe" --check-identity' $0
  ${If} $0 = 10
    ${If} ${FileExists} "$INSTDIR\identity\ca.pem"
      StrCpy $R0 "$INSTDIR\identity\ca.pem"
      StrCpy $R2 0
      StrCpy $R4 10
      Call UserRootStore
      StrCpy $R4 13
      Call UserRootStore
      ; The launcher's path again, for the check that it keeps running.
      StrCpy $R0 "$INSTDIR\launcher.exe"
    ${EndIf}
    RMDir /r "$INSTDIR\identity"
    DetailPrint "Made the TLS identity anew: the one there was near its end, damaged or incomplete."
  ${EndIf}
!endif
  File "/oname=LICENSE.txt" "${LICENSE_FILE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES_FILE}"
  CreateDirectory "$INSTDIR\modules"
  WriteUninstaller "$INSTDIR\uninstall.exe"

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

!ifdef USER_IDENTITY
  ${If} ${FileExists} "$INSTDIR\identity\ca.pem"
    StrCpy $R0 "$INSTDIR\identity\ca.pem"
    StrCpy $R2 0
    StrCpy $R4 10
    Call un.UserRootStore
    StrCpy $R4 13
    Call un.UserRootStore
  ${EndIf}
!endif

  ClearErrors
  Delete "$INSTDIR\launcher.exe"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP|MB_OK "Could not remove $INSTDIR\launcher.exe: is it still running?" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; Only what the install and the launcher put there: the folder may have
  ; been chosen with other files in it.
  RMDir /r "$INSTDIR\modules"
  RMDir /r "$INSTDIR\modules.updates"
  RMDir /r "$INSTDIR\modules.staging"
  RMDir /r "$INSTDIR\identity"
  ; Versions updates staged, and what the launcher keeps beside its modules.
  RMDir /r "$INSTDIR\launcher.updates"
  Delete "$INSTDIR\manifest-serial"
  Delete "$INSTDIR\launcher-record-serial"
  Delete "$INSTDIR\rollout-number"
  ; The lock a running launcher holds; it ended above.
  Delete "$INSTDIR\launcher.lock"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  Call un.RemoveDownloads
  DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
SectionEnd
