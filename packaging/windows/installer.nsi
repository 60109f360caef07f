; The Windows installer: copies the layout of build-windows/dist/zolt-eventlogger
; (bin\, conf\, PersistentData\) to the folder the administrator picks,
; registers the service and its event source (-install), and writes an
; uninstaller that runs -uninstall and removes the program but keeps conf\
; (the settings, with the stored password) and PersistentData\ (where copying
; stopped), so that a re-install goes on where it left off.
;   makensis -DLAYOUT=DIR -DOUTFILE=setup.exe -DVERSION=1.0.0 installer.nsi
Unicode true
Target amd64-unicode
!include "x64.nsh"

Name "ZOLT Event Logger ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\ZOLT Event Logger"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR\bin"
  File "${LAYOUT}\bin\zolt-eventlogger.exe"
  ; An administrator's settings are never overwritten by a re-install.
  SetOverwrite off
  SetOutPath "$INSTDIR\conf"
  File "${LAYOUT}\conf\*.yml"
  SetOverwrite on
  CreateDirectory "$INSTDIR\PersistentData"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -install' $0
  IntCmp $0 0 installed
    DetailPrint "zolt-eventlogger.exe -install ended with $0"
    SetErrorLevel $0
    Abort "The service could not be registered (exit code $0)."
  installed:
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOLTEventloggerV1" "DisplayName" "ZOLT Event Logger"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOLTEventloggerV1" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOLTEventloggerV1" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOLTEventloggerV1" "InstallLocation" "$INSTDIR"
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; -uninstall stops a running service before it removes it.
  ExecWait '"$INSTDIR\bin\zolt-eventlogger.exe" -uninstall'
  RMDir /r "$INSTDIR\bin"
  Delete "$INSTDIR\Uninstall.exe"
  DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZOLTEventloggerV1"
  ; Removed only when empty: conf\ and PersistentData\ stay.
  RMDir "$INSTDIR"
SectionEnd
