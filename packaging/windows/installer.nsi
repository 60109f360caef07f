; The Windows installer: copies the layout of build-windows/dist/zolt-eventlogger
; (bin\, conf\, PersistentData\) to the folder the administrator picks,
; registers the service and its event source (-install), and writes an
; uninstaller that runs -uninstall and removes the program but keeps conf\
; (the settings, with the stored password) and PersistentData\ (where copying
; stopped), so that a re-install goes on where it left off.
;
; Run over an installation (a newer version, or the same one again) it
; upgrades: a running service is stopped and its process waited for, the
; program files are replaced (conf\ and PersistentData\ never), what is
; missing of the registration is added and the rest pointed at this folder,
; and a service that was running is started again.
;   makensis -DLAYOUT=DIR -DOUTFILE=setup.exe -DVERSION=1.0.0 installer.nsi
Unicode true
Target amd64-unicode
!include "x64.nsh"

!define SERVICE "ZOLTEventloggerV1"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${SERVICE}"
; How long a running service may take to stop before the upgrade gives up:
; a poll ends in bounded time, well within this.
!define STOP_WAIT_MS 120000

Name "ZOLT Event Logger ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\ZOLT Event Logger"
; An upgrade goes where the installed version is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var WasRunning

; A folder with blanks is given as /D=C:\Program Files\ZOLT, last and without
; quotes. Quoted, "/D=C:\Program Files\ZOLT" is not seen by the installer's
; own reading of the command line; it is taken here, so that it is not
; replaced by the default folder without a word.
Function .onInit
  StrLen $2 $CMDLINE
  StrCpy $1 0
  find:
    IntCmp $1 $2 done 0 done
    StrCpy $0 $CMDLINE 4 $1
    StrCmp $0 '"/D=' found
    IntOp $1 $1 + 1
    Goto find
  found:
    IntOp $1 $1 + 4
    StrCpy $3 $1
  close:
    IntCmp $3 $2 take 0 take
    StrCpy $0 $CMDLINE 1 $3
    StrCmp $0 '"' take
    IntOp $3 $3 + 1
    Goto close
  take:
    IntOp $3 $3 - $1
    StrCpy $INSTDIR $CMDLINE $3 $1
  done:
FunctionEnd

; Stops the service when it runs and waits until its process has ended, so
; that the program file is free to be replaced. $WasRunning is 1 when it ran.
Function StopRunningService
  StrCpy $WasRunning 0
  ; SC_MANAGER_CONNECT; SERVICE_QUERY_STATUS | SERVICE_STOP
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
  IntPtrCmp $1 0 done
  System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE}", i 0x24) p .r2'
  IntPtrCmp $2 0 close_manager
  ; SERVICE_STATUS_PROCESS: nine DWORDs, the state second, the process id eighth.
  System::Call '*(i, i, i, i, i, i, i, i, i) p .r3'
  System::Call 'advapi32::QueryServiceStatusEx(p r2, i 0, p r3, i 36, *i .r4) i .r0'
  IntCmp $0 0 free
  System::Call '*$3(i, i .r5, i, i, i, i, i, i .r6, i)'
  IntCmp $5 1 free  ; SERVICE_STOPPED
  StrCpy $WasRunning 1
  DetailPrint "Stopping ${SERVICE} (process $6) for the upgrade"
  ; SYNCHRONIZE, to wait for the process itself after the service manager
  ; says it stopped.
  System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r6) p .r7'
  System::Call 'advapi32::ControlService(p r2, i 1, p r3) i .r0'
  StrCpy $8 0
  wait:
    System::Call 'advapi32::QueryServiceStatusEx(p r2, i 0, p r3, i 36, *i .r4) i .r0'
    IntCmp $0 0 stopped
    System::Call '*$3(i, i .r5)'
    IntCmp $5 1 stopped
    ; A service still starting refuses the stop: asked again once it runs.
    IntCmp $5 4 0 +2 +2
    System::Call 'advapi32::ControlService(p r2, i 1, p r3) i .r0'
    IntCmp $8 ${STOP_WAIT_MS} 0 0 timeout
    Sleep 250
    IntOp $8 $8 + 250
    Goto wait
  timeout:
    IntPtrCmp $7 0 +2
    System::Call 'kernel32::CloseHandle(p r7)'
    System::Free $3
    System::Call 'advapi32::CloseServiceHandle(p r2)'
    System::Call 'advapi32::CloseServiceHandle(p r1)'
    SetErrorLevel 1053  ; ERROR_SERVICE_REQUEST_TIMEOUT
    Abort "${SERVICE} did not stop within ${STOP_WAIT_MS} ms; nothing was changed. Stop it (sc stop ${SERVICE}) and run the installer again."
  stopped:
    IntPtrCmp $7 0 free
    System::Call 'kernel32::WaitForSingleObject(p r7, i 30000) i .r0'
    System::Call 'kernel32::CloseHandle(p r7)'
    DetailPrint "${SERVICE} is stopped"
  free:
    System::Free $3
    System::Call 'advapi32::CloseServiceHandle(p r2)'
  close_manager:
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  done:
FunctionEnd

; A service already registered is pointed at this folder's program (the
; service manager is told, so that it takes the change at once); the rest of
; its registration is left as the administrator may have changed it.
Function UpdateServicePath
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  StrCmp $0 '"$INSTDIR\bin\zolt-eventlogger.exe"' done
  ; SC_MANAGER_CONNECT; SERVICE_CHANGE_CONFIG; SERVICE_NO_CHANGE for type, start and error control
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
  System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE}", i 2) p .r2'
  System::Call 'advapi32::ChangeServiceConfigW(p r2, i -1, i -1, i -1, w `"$INSTDIR\bin\zolt-eventlogger.exe"`, p 0, p 0, p 0, p 0, p 0, p 0) i .r0'
  System::Call 'advapi32::CloseServiceHandle(p r2)'
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  IntCmp $0 0 0 done done
    SetErrorLevel 1
    Abort "The registered service could not be pointed at $INSTDIR\bin\zolt-eventlogger.exe."
  done:
FunctionEnd

Section "Install"
  SetRegView 64
  Call StopRunningService
  SetOutPath "$INSTDIR"
  File "${LAYOUT}\readme.txt"
  SetOutPath "$INSTDIR\bin"
  File "${LAYOUT}\bin\zolt-eventlogger.exe"
  File "${LAYOUT}\bin\zolt-check.exe"
  ; An administrator's settings are never overwritten by a re-install.
  SetOverwrite off
  SetOutPath "$INSTDIR\conf"
  File "${LAYOUT}\conf\*.yml"
  SetOverwrite on
  CreateDirectory "$INSTDIR\PersistentData"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; Registered already (an upgrade): -install would refuse, so only what is
  ; missing is added and the paths are brought up to date.
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  StrCmp $0 "" register
    DetailPrint "${SERVICE} is registered already: updating the registration"
    Call UpdateServicePath
    ReadRegStr $0 HKLM "${SOURCE_KEY}" "EventMessageFile"
    StrCmp $0 "$INSTDIR\bin\zolt-eventlogger.exe" registered
    WriteRegStr HKLM "${SOURCE_KEY}" "EventMessageFile" "$INSTDIR\bin\zolt-eventlogger.exe"
    WriteRegDWORD HKLM "${SOURCE_KEY}" "TypesSupported" 7
    Goto registered
  register:
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -install' $0
  IntCmp $0 0 registered
    DetailPrint "zolt-eventlogger.exe -install ended with $0"
    SetErrorLevel $0
    Abort "The service could not be registered (exit code $0)."
  registered:
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ZOLT Event Logger"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"

  StrCmp $WasRunning 1 0 done
    DetailPrint "Starting ${SERVICE} again"
    ; SC_MANAGER_CONNECT; SERVICE_START
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE}", i 0x10) p .r2'
    System::Call 'advapi32::StartServiceW(p r2, i 0, p 0) i .r0'
    System::Call 'advapi32::CloseServiceHandle(p r2)'
    System::Call 'advapi32::CloseServiceHandle(p r1)'
    IntCmp $0 0 0 done done
      SetErrorLevel 1
      Abort "The program is upgraded, but ${SERVICE} did not start again: start it with sc start ${SERVICE} and see its events."
  done:
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; -uninstall stops a running service before it removes it.
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -uninstall'
  RMDir /r "$INSTDIR\bin"
  Delete "$INSTDIR\readme.txt"
  Delete "$INSTDIR\Uninstall.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Removed only when empty: conf\, PersistentData\ and log\ stay.
  RMDir "$INSTDIR"
SectionEnd
