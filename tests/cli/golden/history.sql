CREATE TABLE records ( id TEXT PRIMARY KEY NOT NULL, started_ms INTEGER NOT NULL, ended_ms INTEGER, host TEXT NOT NULL, user_name TEXT NOT NULL, tool_version TEXT NOT NULL, image_version TEXT NOT NULL, cpu_id TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL, boot_version TEXT NOT NULL, generation INTEGER NOT NULL, bios_before TEXT NOT NULL, bios_after TEXT NOT NULL, forced INTEGER NOT NULL, outcome TEXT, status_code INTEGER NOT NULL, status_text TEXT NOT NULL, blocks_written INTEGER NOT NULL, seconds REAL, owner_pid INTEGER NOT NULL, owner_start INTEGER NOT NULL, owner_boot TEXT NOT NULL, revision INTEGER NOT NULL, sent_revision INTEGER NOT NULL DEFAULT 0, usb_serial TEXT NOT NULL DEFAULT '', identity_conflict INTEGER NOT NULL DEFAULT 0);
CREATE INDEX records_started ON records(started_ms);
CREATE INDEX records_serial ON records(serial, started_ms);
CREATE INDEX records_cpu ON records(cpu_id, started_ms);
CREATE INDEX records_open ON records(host) WHERE outcome IS NULL;
CREATE INDEX records_pending ON records(started_ms) WHERE sent_revision < revision;
CREATE INDEX records_usb_serial ON records(usb_serial, started_ms);
PRAGMA user_version=3;
-- Kept update attempts of a bench: every outcome, texts that need escaping, quoting
-- or defusing, bytes that are not UTF-8, and seconds of several sizes.
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000001',1795169730250,1795169732000,'bench-1','anna','1.0.0','v1.3','2B0031001151343338343036','TESSARO-0001','1-2.1','v2.1',10,'v1.2','v1.3',0,'written',-1,'',39,1.75,1,1,'x',1,0,'TESSARO-0001',0);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000002',1795852800000,1795852801000,'bench-1','anna','1.0.0','v1.3','210047000A47353231373738','TESSARO-0002','1-2.2','v2.1',10,'v1.2','',1,'failed',32963,'Write refused, "block 5"',4,0.1,1,1,'x',1,0,'TESSARO-0002',0);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000003',1796083200000,NULL,'other-host','ben','0.9.0','v1.3','3C0011223344556677889900','','1-3','',-1,'','',0,NULL,-1,'',0,NULL,1,1,'x',1,0,'',0);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000004',1796111999999,1796112001000,'bench-1','anna','1.0.0','v1.3','ABCDEF0123456789ABCDEF01',CAST(X'5445535345C3A91B5B324AFFC0AF' AS TEXT),'1-2.3',CAST(X'76FF322E31' AS TEXT),10,'v1.1','v1.3',0,'written',-1,'',39,2.0,1,1,'x',1,0,CAST(X'5553422D5445535345C3A9' AS TEXT),1);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000005',1796212800000,1796212800010,'bench-2','=cmd|calc','1.0.0','v1.3','',CAST(X'3D48595045524C494E4B28227822290909EDA080' AS TEXT),CAST(X'312D32E282' AS TEXT),CAST(X'EDA08041E282' AS TEXT),3,'v1.3','',0,'in use',-1,CAST(X'696E207573650D0A62790974686520626F6E63687F5C' AS TEXT),0,0.00001,1,1,'x',1,0,'',0);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000006',1796340600500,1796340612000,'bench-2','carl','1.0.0','v1.3','210047000A47353231373738','-TESSARO-0002','1-2.2','v2.1',10,'v1.3','v1.3',0,'current',-1,'Bios is up to date',0,123456.789,1,1,'x',1,0,'TESSARO-0002',0);
INSERT INTO records VALUES('0a000001-0000-4000-8000-000000000007',1796340600600,1796340600700,'bench-2','carl','1.0.0','v1.3','2B0031001151343338343036','TESSARO-0001','1-2.1','v2.1',10,'v1.3','v1.3',0,'stopped',-1,'Update stopped',12,12.0,1,1,'x',1,0,'TESSARO-0001',0);
